#pragma once
// The machine's processes, read straight from /proc: no tool is started for a
// query. Patterns are POSIX extended regular expressions matched against a
// process's full command line (its arguments joined by blanks), compiled once
// and kept. The calling process itself never matches, as with pgrep.
// Tests install a FakeProcessTable in its place.

#include <QByteArray>
#include <QString>

#include <optional>
#include <sys/types.h>
#include <vector>

namespace platform {

struct ProcessInfo {
    pid_t pid = 0;
    QByteArray commandLine;   // arguments joined by blanks
    QString executable;       // resolved /proc/PID/exe, empty when unreadable
    // The user it runs as (its effective user); none when unreadable.
    std::optional<uid_t> user;
};

class ProcessTable {
public:
    virtual ~ProcessTable() = default;

    // The table in force: /proc unless a test installed another.
    static ProcessTable& current();
    static void install(ProcessTable* table);   // nullptr: back to /proc

    // Matching processes, lowest process id first.
    virtual std::vector<pid_t> find(const QString& pattern) = 0;
    virtual std::optional<pid_t> first(const QString& pattern);
    virtual bool any(const QString& pattern) { return first(pattern).has_value(); }

    virtual std::vector<ProcessInfo> list() = 0;
    virtual std::optional<qint64> residentBytes(pid_t pid) = 0;
    // Processor time used so far (user + system), in nanoseconds.
    virtual std::optional<quint64> cpuTimeNs(pid_t pid) = 0;
    virtual bool kill(pid_t pid, int signo) = 0;
    virtual bool exists(pid_t pid) = 0;
};

// Whether a command line matches a pattern (a POSIX extended regular
// expression, compiled once and kept). A pattern that does not compile
// matches nothing. Safe from any thread.
bool commandLineMatches(const QString& pattern, const QByteArray& commandLine);

} // namespace platform
