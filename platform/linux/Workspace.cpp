#include "platform/Workspace.h"
#include "platform/linux/DesktopRecord.h"

#include <QDesktopServices>

namespace platform {

bool openURL(const QUrl& url)
{
    if (desktopRecording()) {
        recordDesktop(QStringLiteral("open ") + url.toString(QUrl::FullyEncoded));
        return true;
    }
    return QDesktopServices::openUrl(url);
}

} // namespace platform
