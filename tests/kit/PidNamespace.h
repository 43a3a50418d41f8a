#pragma once
// End-to-end tests that find or kill processes by pattern run their
// programs in a PID namespace of their own with its own /proc, so parallel
// tests never see each other's processes.

#include "tests/kit/SafetyNet.h"

#include "tests/kit/Kit.h"

#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

namespace kit {

// Whether this machine lets us make such a namespace ("unshare -fp
// --mount-proc", which needs root or user namespaces). Tried once.
bool pidNamespaceAvailable();

// Runs a bash script as the first process of a new PID namespace. When the
// script ends, every process left in the namespace is ended with it.
RunResult runInPidNamespace(const QString& script,
                            const QProcessEnvironment& env = QProcessEnvironment::systemEnvironment(),
                            int timeoutMs = safetyNetMs);

// A bash fragment that starts a process whose command line reads like the
// given Windows path (as Wine shows a Windows program), sleeping for
// seconds, in the background; its process id is left in $!.
QString fakeWindowsProcess(const QString& windowsPath, int seconds = 120);

// A bash script that starts an X server of its own (Xvfb with one screen of
// the given size), exports DISPLAY, runs body, then ends the server (and
// prints "xvfb ended N") and exits with the status body left in $status.
// The server listens only on its abstract socket and keeps no lock file, so
// that nothing of it can be left in /tmp; its display number and log go to
// the folder $WORK. A server that does not start prints "no display" and
// its log.
QString withXvfb(const QString& body, const QString& screen = QStringLiteral("1280x800x24"));

// Whether this machine lets us make a mount and network namespace of our
// own ("unshare -mn", which needs root) and mount a tmpfs there. Tried once.
bool privateTmpAvailable();

// The folders of the real /tmp that a private /tmp keeps: where the build
// folder, this program, the working folder or the checkout is under /tmp,
// the folder right under /tmp that holds it.
QStringList keptTmpFolders();

// Runs a bash script in a mount and network namespace of its own whose /tmp
// is an empty tmpfs: nothing the script leaves in /tmp outlives it, and the
// abstract sockets it makes (an X server's) meet no other test's. The
// folders of keptTmpFolders() are bound back at their places, so that a
// checkout under /tmp still runs its programs there.
RunResult runWithPrivateTmp(const QString& script,
                            const QProcessEnvironment& env = QProcessEnvironment::systemEnvironment(),
                            int timeoutMs = 60000);

// A bash script for runWithPrivateTmp that starts an X server as a desktop
// session has it: Xvfb as display :0 with its default listeners (the socket
// file /tmp/.X11-unix/X0 and the abstract socket) and an authorization
// cookie, exports DISPLAY and XAUTHORITY, runs body, then ends the server
// (and prints "xvfb ended N") and exits with the status body left in
// $status. $WORK is a folder of the script's (in the private /tmp);
// serverArgs go to Xvfb as they are. A server that does not start prints
// "no display" and its log.
QString withDesktopXvfb(const QString& body, const QString& serverArgs = QString());

// Runs this test program again, for the one test the filter names (its
// --gtest_filter), with innerVariable set to "1", by runWithPrivateTmp
// beside the X server of withDesktopXvfb (serverArgs to Xvfb). The test
// tells by the variable that it runs inside. With ownSessionBus it runs
// with a session bus of its own (dbus-run-session), as a desktop session
// has one.
RunResult runAgainBesideDesktopXvfb(const QString& testFilter, const QString& innerVariable,
                                    const QString& serverArgs, int timeoutMs, bool ownSessionBus = false);

// A bash single-quoted word for the text.
QString shellQuote(const QString& text);

} // namespace kit
