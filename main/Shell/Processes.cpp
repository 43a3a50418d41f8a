#include "Shell/Processes.h"

#include "Paths.h"
#include "Protected/Sandbox.h"
#include "platform/Host.h"
#include "platform/ProcessTable.h"

#include <QDir>
#include <QFile>

#include <csignal>
#include <unistd.h>

namespace Shell {

namespace {

// This launcher's prefix, the way a process's WINEPREFIX may spell it:
// as given, or by its real place (resolved only when the spelling differs).
class OurPrefix {
public:
    OurPrefix() : m_given(QDir::cleanPath(Paths::prefix())) {}

    bool is(const QByteArray& value)
    {
        const QString named = QDir::cleanPath(QFile::decodeName(value));
        if (named.isEmpty())
            return false;
        if (named == m_given)
            return true;
        if (!m_real)
            m_real = Sandbox::realPath(m_given);
        return Sandbox::realPath(named) == *m_real;
    }

private:
    QString m_given;
    std::optional<QString> m_real;
};

bool ours(platform::ProcessTable& table, pid_t pid, OurPrefix& prefix)
{
    // Any process's user can be read; none is told only of one that has
    // gone since it was found, which nothing can be done to any more.
    const std::optional<uid_t> user = table.user(pid);
    if (user && *user != ::geteuid())
        return false;
    const platform::EnvironmentValue wine = table.environmentValue(pid, QByteArrayLiteral("WINEPREFIX"));
    // An environment that cannot be read does not speak against the process.
    if (!wine.readable)
        return true;
    return wine.value && prefix.is(*wine.value);
}

std::vector<pid_t> ourMatches(const QString& pattern, bool firstOnly)
{
    auto& table = platform::ProcessTable::current();
    std::vector<pid_t> out;
    OurPrefix prefix;
    for (const pid_t p : table.find(pattern)) {
        if (!ours(table, p, prefix))
            continue;
        out.push_back(p);
        if (firstOnly)
            break;
    }
    return out;
}

} // namespace

bool isOurs(pid_t pid)
{
    OurPrefix prefix;
    return ours(platform::ProcessTable::current(), pid, prefix);
}

bool isRunning(const QString& pattern)
{
    return !ourMatches(pattern, true).empty();
}

std::optional<pid_t> pid(const QString& pattern)
{
    const std::vector<pid_t> found = ourMatches(pattern, true);
    if (found.empty())
        return std::nullopt;
    return found.front();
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
    for (pid_t p : ourMatches(pattern, false))
        table.kill(p, SIGTERM);
}

bool hasRosetta()
{
    return platform::canRunX86_64();
}

} // namespace Shell
