#pragma once
// The workspace's "open this address" (the Mac's NSWorkspace open). On this
// machine the desktop's handler through QDesktopServices (xdg-open): the
// address is passed as one argument, never through a shell.
// CORVELLE_DESKTOP_RECORD records "open <address>" instead of opening it.

#include <QUrl>

namespace platform {

// Opens the address with the desktop's handler for its scheme (the
// browser for https, the file manager for a local folder). False when
// nothing could be asked to open it.
bool openURL(const QUrl& url);

} // namespace platform
