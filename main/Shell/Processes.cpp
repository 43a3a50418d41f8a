#include "Shell/Processes.h"

#include "platform/Host.h"
#include "platform/ProcessTable.h"

#include <csignal>

namespace Shell {

bool isRunning(const QString& pattern)
{
    return platform::ProcessTable::current().any(pattern);
}

std::optional<pid_t> pid(const QString& pattern)
{
    return platform::ProcessTable::current().first(pattern);
}

std::optional<double> residentGB(pid_t pid)
{
    auto bytes = platform::ProcessTable::current().residentBytes(pid);
    if (!bytes)
        return std::nullopt;
    return static_cast<double>(*bytes) / 1073741824.0;
}

void pkill(const QString& pattern)
{
    auto& table = platform::ProcessTable::current();
    for (pid_t p : table.find(pattern))
        table.kill(p, SIGTERM);
}

bool hasRosetta()
{
    return platform::canRunX86_64();
}

} // namespace Shell
