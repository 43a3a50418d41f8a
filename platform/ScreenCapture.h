#pragma once
// Screen-recording access and the shareable on-screen content (the Mac's
// CGPreflightScreenCaptureAccess, CGRequestScreenCaptureAccess and
// ScreenCaptureKit's shareable content). X11 has no permission of its own:
// whoever can read the window list may record it, so access counts as
// granted while the window list (Windows.h, CORVELLE_WINDOWS in tests) can
// be read, and the shareable windows are its on-screen windows.

#include <QString>

#include <functional>
#include <optional>

namespace platform {

// Whether recording is allowed now, without asking.
bool screenCapturePreflight();
// Asks for access (the Mac shows its prompt once); whether it is allowed.
bool requestScreenCapture();

// The answer of a shareable-content request: a window count, or an error.
struct ShareableContent {
    std::optional<int> windows;
    QString errorDomain;
    int errorCode = 0;
};
// The error domain and code without a window system.
inline constexpr const char* kScreenCaptureErrorDomain = "CorvelleScreenCapture";
inline constexpr int kNoWindowSystem = 1;

// Asks for the on-screen windows (desktop windows included). done is
// called once, on a worker thread, as the Mac calls it on a queue of its
// own.
void requestShareableContent(std::function<void(const ShareableContent&)> done);

} // namespace platform
