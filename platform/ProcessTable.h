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
    std::optional<uid_t> user{};
    // Its PID namespace as /proc/PID/ns/pid reads ("pid:[4026531836]");
    // empty when unreadable.
    QByteArray pidNamespace{};
};

// What a process's environment says of one variable.
struct EnvironmentValue {
    // The environment could be read (a process of another user, or one that
    // is gone, keeps it to itself).
    bool readable = false;
    // The variable's value; none when the environment does not set it.
    std::optional<QByteArray> value{};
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
    // A descriptor that follows this one process (a pidfd): readable once
    // it has ended, never taken over by a program that gets its number
    // later; the caller closes it. -1 where there is none (then ask
    // exists() and cpuTimeNs() instead).
    virtual int openHandle(pid_t) { return -1; }
    // Whether the process runs inside one of our sandboxes (see
    // processIsSandboxed); asked of the table so that a test's table answers
    // for its own processes.
    virtual bool sandboxed(pid_t pid);
    // The user a process runs as (its effective user, as /proc/PID/status
    // tells it whatever the process allows to be looked at); none when it
    // cannot be told (a process that is gone).
    virtual std::optional<uid_t> user(pid_t pid);
    // One variable of the environment the process was started with
    // (/proc/PID/environ, read up to a bound).
    virtual EnvironmentValue environmentValue(pid_t pid, const QByteArray& name);
};

// A burst of queries that may share one walk of /proc: while an object of
// this kind lives, the /proc table's queries on this thread read the
// processes once (at the first of them) and answer from that reading; a
// signal sent through the table ends the sharing. Made for a few queries
// in a row that want to see one moment, never across a wait (a co_await):
// the scope must end before the event loop runs again. Tables that tests
// install ignore it.
class SharedWalk {
public:
    SharedWalk();
    ~SharedWalk();
    SharedWalk(const SharedWalk&) = delete;
    SharedWalk& operator=(const SharedWalk&) = delete;
};

// Whether a command line matches a pattern (a POSIX extended regular
// expression, compiled once and kept). A pattern that does not compile
// matches nothing. Safe from any thread.
bool commandLineMatches(const QString& pattern, const QByteArray& commandLine);

} // namespace platform
