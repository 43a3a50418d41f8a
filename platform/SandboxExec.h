#pragma once
// The sandbox program and the Wine server folder of this machine, for the
// protected mode's wrap.

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <optional>
#include <sys/types.h>

namespace platform {

// The program that runs a command under a sandbox profile: on this machine
// our own "sandbox-exec" in the bundle's Contents/MacOS folder (bubblewrap +
// Landlock). CORVELLE_TOOLS_DIR points it at a stand-in of that name. Empty
// when there is no bundle.
QString sandboxExecPath(const QString& bundlePath);

// The program can start a sandbox here ("sandbox-exec --check" ends with
// status 0): bubblewrap is there and may make namespaces. Asked once per
// program file in a process; the answer is kept.
bool sandboxStarts(const QString& program);

// The line "sandbox-exec --check" prints (how far the sandbox confines
// here: "...; Landlock ABI 6 in force", or "...; <why there is no Landlock>
// (folders only)"); empty when it cannot start one. Not kept.
QString sandboxCheckLine(const QString& program);

// Variables of the launcher's own environment that a sandboxed run keeps:
// the display's and the sound server's. sandbox-exec passes their sockets
// into the sandbox, X through a proxy of its own; with XAUTHORITY it asks
// the X server for the untrusted authorization the sandbox's clients get,
// and the command never sees the variable.
QStringList sandboxDesktopVariables();

// The folder in which the Wine server of a prefix keeps its socket, in the
// two forms the sandbox needs: as a plain Wine run sees it, and as a run
// inside the sandbox (whose TMPDIR is sandboxTmp) looks for it.
//
// Wine's own layout is "/tmp/.wine-<uid>/server-<dev>-<inode>" (device and
// inode of the prefix in lower-case hexadecimal, as Wine prints them); the
// user's folder is made (mode 0700) on the way. Debian's Wine instead keeps
// the server in "$TMPDIR/wine-XXXXXX/server-<dev>-<inode>" and writes the
// name "wine-XXXXXX" into the prefix's file "wineserver": where that file
// exists, the folder lies under the launcher's TMPDIR (else /tmp) for a
// plain run and under sandboxTmp inside the sandbox. prefix and sandboxTmp
// are resolved paths; a prefix that cannot be read counts as device 0,
// inode 0.
struct WineServerFolder {
    QString path;
    QString sandboxed;
};
WineServerFolder wineServerFolder(const QString& prefix, const QString& sandboxTmp);

// The sandbox session whose Wine server folder is serverFolder: every
// sandboxed run of the session joins its PID namespace, so the session's
// processes are its members, whatever program they run. The namespace
// reads as /proc/PID/ns/pid does ("pid:[4026532301]"); keeper is the
// process that holds it (sandbox-exec writes it down), which ends by itself
// and clears the session's folder once it is alone. None when no session
// of that folder runs, and never our own namespace.
struct SandboxSession {
    QByteArray pidNamespace;
    pid_t keeper = 0;
};
std::optional<SandboxSession> sandboxSession(const QString& serverFolder);

} // namespace platform
