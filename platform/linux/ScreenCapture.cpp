/*
 * Takes the window list as the measure of screen-capture access: it is granted when windows()
 * returns a list, and requesting it just checks again. Shareable content is counted on a pool
 * thread, so the callback runs there.
 */
#include "platform/ScreenCapture.h"
#include "platform/Windows.h"

#include <QThreadPool>

#include <algorithm>

namespace platform {

bool screenCapturePreflight()
{
    return windows().has_value();
}

bool requestScreenCapture()
{
    return screenCapturePreflight();
}

void requestShareableContent(std::function<void(const ShareableContent&)> done)
{
    QThreadPool::globalInstance()->start([done = std::move(done)] {
        ShareableContent content;
        // An empty list still succeeds with a count of 0; only a missing one sets the error.
        if (const auto list = windows()) {
            content.windows = static_cast<int>(
                std::count_if(list->begin(), list->end(), [](const WindowInfo& w) { return w.onScreen; }));
        } else {
            content.errorDomain = QString::fromLatin1(kScreenCaptureErrorDomain);
            content.errorCode = kNoWindowSystem;
        }
        if (done)
            done(content);
    });
}

} // namespace platform
