#pragma once
// Questions about processes and the machine, answered on the caller's
// thread from the process table: whether a process runs and its id, its
// resident memory, ending processes, whether x86_64 code can run.

#include <QString>

#include <optional>
#include <sys/types.h>

namespace Shell {

// pattern: an extended regular expression over a process's command line.
// Only this launcher's processes count: those of its own user whose Wine
// prefix (WINEPREFIX in the environment they were started with, where that
// can be read) is this launcher's prefix. Another user's game, or a game of
// another prefix, is neither found nor ended.
bool isRunning(const QString& pattern);
std::optional<pid_t> pid(const QString& pattern);
std::optional<double> residentGB(pid_t pid);
void pkill(const QString& pattern);
// Whether a process is one of this launcher's, by the rule above.
bool isOurs(pid_t pid);

bool hasRosetta();

} // namespace Shell
