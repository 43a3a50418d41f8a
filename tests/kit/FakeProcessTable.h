#pragma once
// A process table for component tests: processes are added and removed by
// the test with their command lines, executables, resident memory,
// processor time and whether they run in a sandbox of ours; kills are
// recorded. Patterns match exactly as on /proc. install() puts it in force
// for Shell and everything built on the table; the destructor puts back the
// table that was in force before.
//
// Its process ids lie above the largest id the kernel ever gives
// (PID_MAX_LIMIT): a question about one of them that reaches the machine
// instead of this table (/proc, a signal, a pidfd) finds no process, never
// another program's.

#include "platform/ProcessTable.h"

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>

#include <csignal>
#include <unistd.h>
#include <mutex>
#include <vector>

namespace kit {

class FakeProcessTable final : public platform::ProcessTable {
public:
    struct Process {
        pid_t pid = 0;
        QByteArray commandLine;
        QString executable;
        qint64 residentBytes = 0;
        quint64 cpuTimeNs = 0;
        uid_t user = ::geteuid();
        bool sandboxed = false;
        // The environment it was started with; none: it cannot be read.
        std::optional<QMap<QByteArray, QByteArray>> environment{};
    };
    struct Kill {
        pid_t pid = 0;
        int signo = 0;
    };

    FakeProcessTable() = default;
    ~FakeProcessTable() override;

    void install();

    // The first id add() gives; ids count up from it.
    static constexpr pid_t firstId = (4 << 20) + 1000;

    // Adds a process and returns its id.
    pid_t add(const QByteArray& commandLine, const QString& executable = {}, qint64 residentBytes = 0,
              quint64 cpuTimeNs = 0);
    bool remove(pid_t pid);
    // The user a process runs as (the test's own unless set).
    void setUser(pid_t pid, uid_t user);
    // Whether it runs inside one of our sandboxes (not unless set).
    void setSandboxed(pid_t pid, bool sandboxed);
    // The environment it was started with (unreadable unless set).
    void setEnvironment(pid_t pid, const QMap<QByteArray, QByteArray>& environment);
    void setResident(pid_t pid, qint64 bytes);
    void setCpuTime(pid_t pid, quint64 ns);
    void addCpuTime(pid_t pid, quint64 ns);
    // Whether SIGTERM/SIGKILL/SIGINT remove the process (default true).
    void setSignalsEnd(bool end);
    // The processes are gone after the first query that found one (a game
    // that ends between two queries).
    void setVanishAfterFind(bool vanish);

    // How often the table was walked for the pattern (find, and so first
    // and any).
    int walks(const QString& pattern) const;

    std::vector<Process> processes() const;
    std::vector<Kill> kills() const;
    void clearKills();

    std::vector<pid_t> find(const QString& pattern) override;
    std::vector<platform::ProcessInfo> list() override;
    std::optional<qint64> residentBytes(pid_t pid) override;
    std::optional<quint64> cpuTimeNs(pid_t pid) override;
    bool kill(pid_t pid, int signo) override;
    bool exists(pid_t pid) override;
    bool sandboxed(pid_t pid) override;
    std::optional<uid_t> user(pid_t pid) override;
    platform::EnvironmentValue environmentValue(pid_t pid, const QByteArray& name) override;

private:
    Process* findLocked(pid_t pid);

    mutable std::mutex m_mutex;
    std::vector<Process> m_processes;
    std::vector<Kill> m_kills;
    pid_t m_next = firstId;
    bool m_signalsEnd = true;
    bool m_vanishAfterFind = false;
    QStringList m_walked;   // the pattern of every walk
    platform::ProcessTable* m_previous = nullptr;   // in force before install()
};

} // namespace kit
