/*
 * Folds the window list into one entry per owning process id, then walks the process table and
 * looks each process up there to tell whether it is regular or hidden.
 */
#include "platform/Applications.h"
#include "platform/ProcessTable.h"

#include <QFileInfo>
#include <QHash>

#include <unistd.h>

namespace platform {

std::vector<RunningApplication> runningApplications()
{
    return runningApplications(windows());
}

std::vector<RunningApplication> runningApplications(const std::optional<std::vector<WindowInfo>>& windows)
{
    // pid -> (has a window, has one on screen)
    QHash<pid_t, std::pair<bool, bool>> owners;
    // Without a window list the processes are still returned, with regular and hidden both false.
    if (windows) {
        for (const WindowInfo& w : *windows) {
            auto& o = owners[w.pid];
            o.first = true;
            // One window on screen is enough: a minimised and a visible one give (true, true), so
            // hidden becomes false below.
            o.second = o.second || w.onScreen;
        }
    }
    std::vector<RunningApplication> out;
    char own[64];
    const ssize_t ownSize = ::readlink("/proc/self/ns/pid", own, sizeof own);
    const QByteArray ownNamespace = ownSize > 0 ? QByteArray(own, static_cast<qsizetype>(ownSize)) : QByteArray();
    for (const ProcessInfo& p : ProcessTable::current().list()) {
        if (p.executable.isEmpty())
            continue;
        RunningApplication app;
        app.pid = p.pid;
        app.executable = p.executable;
        app.name = QFileInfo(p.executable).fileName();
        // A process in another PID namespace (a sandboxed one) names its
        // windows by the id it has there.
        app.windowPid = !p.pidNamespace.isEmpty() && p.pidNamespace != ownNamespace ? windowPidOf(p.pid) : p.pid;
        // A sandboxed process 5000 that is 12 in its own namespace finds its windows under 12.
        const auto o = owners.value(app.windowPid, {false, false});
        app.regular = o.first;
        app.hidden = o.first && !o.second;
        out.push_back(app);
    }
    return out;
}

} // namespace platform
