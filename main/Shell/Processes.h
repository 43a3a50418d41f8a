#pragma once
// Questions about processes and the machine, answered on the caller's
// thread from the process table: whether a process runs and its id, its
// resident memory, ending processes, whether x86_64 code can run.

#include <QString>

#include <optional>
#include <sys/types.h>

namespace Shell {

// pattern: an extended regular expression over a process's command line.
bool isRunning(const QString& pattern);
std::optional<pid_t> pid(const QString& pattern);
std::optional<double> residentGB(pid_t pid);
void pkill(const QString& pattern);

bool hasRosetta();

} // namespace Shell
