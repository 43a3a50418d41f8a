#pragma once
// The running applications as the launcher sees them: the processes of the
// process table with a readable executable, lowest process id (oldest) first.
// An application counts as "regular" (one that may show in a dock and have
// windows) when it owns a top-level window; without a window system none
// does. "hidden": it has windows and none of them is on screen.

#include "platform/Windows.h"

#include <QString>

#include <optional>
#include <sys/types.h>
#include <vector>

namespace platform {

struct RunningApplication {
    pid_t pid = 0;
    QString executable;   // as the system reports it (links not resolved)
    QString name;         // the executable's file name
    bool regular = false;
    bool hidden = false;
    // The id its windows carry (windowPidOf: another for a process in a
    // sandbox session's PID namespace).
    pid_t windowPid = 0;
};

std::vector<RunningApplication> runningApplications();
// The same, judged by a window list the caller has already read (nothing:
// no window system), so that one query does not read the list twice.
std::vector<RunningApplication> runningApplications(const std::optional<std::vector<WindowInfo>>& windows);

} // namespace platform
