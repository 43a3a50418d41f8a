#pragma once
// The ClickOnce start watch: the branch of the game monitor's pass while the
// game has neither run nor been seen in this session. It reports long waits,
// tells a ClickOnce service that has gone idle (no window of its own, no
// progress, hardly any processor time), restarts ClickOnce once, and fails
// the launch when the service stays stuck or when neither the service nor
// the game shows up for 90 passes.

#include "Engine/MonitorPass.h"

#include <QtGlobal>
#include <QCoroTask>

#include <optional>
#include <sys/types.h>

class GameMonitor;

class ClickOnceWatch {
public:
    // Passes with neither process after which the start counts as failed.
    static constexpr int failAfterPasses = 90;
    // Consecutive idle passes tolerated; the next one restarts ClickOnce.
    static constexpr int idlePassesTolerated = 44;
    // Processor time an idle service may use since its last active pass.
    static constexpr quint64 idleCpuNs = 100'000'000;
    // One "launch_waiting" report per this many seconds since Play.
    static constexpr int waitReportSeconds = 120;

    explicit ClickOnceWatch(GameMonitor& monitor) : m_monitor(monitor) {}

    // Play's resets: no reports, no restart, no idle passes. The processor
    // time and progress baselines carry over to the next launch.
    void newLaunch();

    // The branch for pass n. Sets the monitor's pass counter; false when the
    // monitor ends (the launch failed).
    QCoro::Task<bool> watch(int n, MonitorPass pass);

    // Whether the process owns a window on screen (a missing list: no).
    static bool hasWindow(pid_t pid);

    int waitReports() const { return m_waitReports; }
    int idleTicks() const { return m_idleTicks; }
    int restarts() const { return m_restarts; }
    quint64 cpuBaseline() const { return m_cpu; }
    std::optional<double> progressBaseline() const { return m_progress; }

private:
    void reportWait();
    QCoro::Task<bool> restart(MonitorPass pass);

    GameMonitor& m_monitor;
    int m_waitReports = 0;
    int m_idleTicks = 0;
    quint64 m_cpu = 0;
    std::optional<double> m_progress;
    int m_restarts = 0;
};
