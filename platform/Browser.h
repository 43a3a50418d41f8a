#pragma once
// Opening a web address in the user's default browser (the workspace's
// "open URL" on the Mac). On this machine "/usr/bin/xdg-open" with the
// address as its one argument, never through a shell; started in a session
// of its own and not waited for. CORVELLE_TOOLS_DIR puts a stand-in in its
// place and CORVELLE_DESKTOP_RECORD receives the line "open <address>".

#include <QString>

namespace platform {

// False when the opener could not be started.
bool openInBrowser(const QString& address);

} // namespace platform
