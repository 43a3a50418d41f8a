#pragma once
// The environment of the launcher's component tests: a temporary support
// folder, home, settings store and tools folder for the whole test program
// (the launcher works out its support folder once per process), and a
// process table the test fills in.

#include "ProcessTable.h"
#include "ToolStandIns.h"

#include <gtest/gtest.h>

#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>
#include <vector>

namespace apptest {

// The temporary root; support() is <root>/support.
QString root();
QString support();
QString logFile();
// The messages of the launcher log, without their dates.
QStringList logMessages();
QString readText(const QString& path);
kit::ToolStandIns& tools();

// Empties the support folder (the logs folder is made again) and forgets
// the shared models, so each test starts fresh.
void freshStart();

// A process table filled in by the test, in force while it exists (the
// one before comes back after it). freshStart() puts an empty one in place,
// so no test sees the machine's processes, among them the fake games of
// end-to-end tests running alongside. With vanishAfterFind set, the
// processes are gone after the first query that found one.
class ScriptedProcessTable : public platform::ProcessTable {
public:
    ScriptedProcessTable() : m_previous(&current()) { install(this); }
    ~ScriptedProcessTable() override { install(m_previous); }

    void add(pid_t pid, const QByteArray& commandLine) { m_processes.push_back({pid, commandLine, {}}); }
    bool vanishAfterFind = false;

    std::vector<pid_t> find(const QString& pattern) override;
    std::vector<platform::ProcessInfo> list() override { return m_processes; }
    std::optional<qint64> residentBytes(pid_t) override { return std::nullopt; }
    std::optional<quint64> cpuTimeNs(pid_t) override { return std::nullopt; }
    bool kill(pid_t pid, int) override;
    bool exists(pid_t pid) override;

    std::vector<pid_t> killed;

private:
    platform::ProcessTable* m_previous;
    std::vector<platform::ProcessInfo> m_processes;
};

} // namespace apptest
