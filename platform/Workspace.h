#pragma once
// The workspace's "open this address" and "show this file" (the Mac's
// NSWorkspace open and activateFileViewerSelecting). On this machine the
// desktop's handler through QDesktopServices (xdg-open): the address is
// passed as one argument, never through a shell; a file is shown selected by
// the file manager's org.freedesktop.FileManager1 service, else its folder
// is opened. CORVELLE_DESKTOP_RECORD records "open <address>" and
// "reveal <path>" instead of doing either.

#include <QString>
#include <QUrl>

#include <functional>

namespace platform {

// Opens the address with the desktop's handler for its scheme (the
// browser for https, the file manager for a local folder). False when
// nothing could be asked to open it.
bool openURL(const QUrl& url);

// Shows the file selected in a file-manager window; where the desktop's
// file manager does not answer, opens the folder that holds it. Returns at
// once (the answer is awaited on the event loop). False when nothing could
// be asked.
bool reveal(const QString& path);

// Opens a local folder in the desktop's file manager: "/usr/bin/xdg-open"
// with the folder as its one argument (never through a shell), in a
// session of its own. Returns at once; `done` is called once on the event
// loop with an empty text when the opener said the folder was opened, else
// with the reason: it could not be started, it failed, or it had not
// answered after 30 s (it is then ended with its session).
// CORVELLE_TOOLS_DIR puts a stand-in in its place; CORVELLE_DESKTOP_RECORD
// records "open <file address>", which counts as opened.
void openFolder(const QString& path, std::function<void(const QString& failure)> done);

} // namespace platform
