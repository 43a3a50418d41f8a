#include "Engine/ClickOnceWatch.h"

#include "Clock.h"
#include "Engine/Engine.h"
#include "Engine/GameMonitor.h"
#include "Localisation.h"
#include "Shell.h"
#include "platform/ProcessTable.h"
#include "platform/Windows.h"

#include <algorithm>
#include <climits>
#include <cmath>

void ClickOnceWatch::newLaunch()
{
    m_waitReports = 0;
    m_restarts = 0;
    m_idleTicks = 0;
}

bool ClickOnceWatch::hasWindow(pid_t pid)
{
    const std::optional<std::vector<platform::WindowInfo>> list = platform::windows();
    if (!list)
        return false;
    // A sandboxed process names its windows by its id in the sandbox
    // session's PID namespace.
    const pid_t alias = platform::windowPidOf(pid);
    return std::any_of(list->begin(), list->end(),
                       [pid, alias](const platform::WindowInfo& w) { return w.onScreen && (w.pid == pid || w.pid == alias); });
}

void ClickOnceWatch::reportWait()
{
    Engine& engine = m_monitor.engine();
    const qint64 seconds = std::max<qint64>(engine.launchStartedAt().msecsTo(Clock::get().now()), 0) / 1000;
    const qint64 step = seconds / waitReportSeconds;
    // Steps passed while the service was not running are not made up: one
    // report covers the current step.
    if (m_waitReports >= step)
        return;
    m_waitReports = static_cast<int>(std::min<qint64>(step, INT_MAX));
    Props props{{QStringLiteral("seconds"), seconds}};
    if (const std::optional<double> progress = engine.clientProgress())
        props.insert(QStringLiteral("client_progress"), static_cast<qint64>(std::trunc(std::clamp(*progress * 100.0, -1e6, 1e6))));
    m_monitor.neighbours().track(QStringLiteral("launch_waiting"), props);
}

QCoro::Task<bool> ClickOnceWatch::watch(int n, MonitorPass pass)
{
    GameMonitor& monitor = m_monitor;
    Engine& engine = monitor.engine();
    if (!Shell::isRunning(GameMonitor::clickOnceService)) {
        if (n > failAfterPasses) {
            engine.setPhase(Phase::failed(L(QStringLiteral("MTGO did not start. Try Repair."))));
            monitor.neighbours().track(QStringLiteral("game_start_failed"), {});
            co_return false;
        }
        monitor.setPassCounter(n);
        co_return true;
    }
    // While the service runs, the start's time-out counts anew.
    monitor.setPassCounter(0);
    reportWait();
    const std::optional<pid_t> service = Shell::pid(GameMonitor::clickOnceService);
    if (!service) {
        // Ended between the two queries.
        m_idleTicks = 0;
        co_return true;
    }
    const quint64 cpu = platform::ProcessTable::current().cpuTimeNs(*service).value_or(0);
    const bool window = hasWindow(*service);
    const std::optional<double> progress = engine.clientProgress();
    // Idle: no window of its own, no progress, and within 100 ms of
    // processor time since its last active pass (the baseline moves only on
    // active passes).
    const bool idle = !window && progress == m_progress && cpu >= m_cpu && cpu - m_cpu <= idleCpuNs;
    if (!idle) {
        m_idleTicks = 0;
        m_cpu = cpu;
        m_progress = progress;
        co_return true;
    }
    ++m_idleTicks;
    if (m_idleTicks <= idlePassesTolerated)
        co_return true;
    const bool goOn = co_await restart(pass);
    co_return goOn;
}

QCoro::Task<bool> ClickOnceWatch::restart(MonitorPass pass)
{
    GameMonitor& monitor = m_monitor;
    Engine& engine = monitor.engine();
    m_idleTicks = 0;
    Shell::pkill(GameMonitor::clickOnceService);
    co_await GameMonitor::endWineServer();
    if (!pass.live())
        co_return true;
    monitor.neighbours().track(QStringLiteral("clickonce_stuck"), {{QStringLiteral("restarts"), m_restarts}});
    if (m_restarts != 0) {
        Shell::log(QStringLiteral("ClickOnce idle again after a restart, giving up"));
        engine.setPhase(Phase::failed(L(QStringLiteral("The MTGO update check stopped responding. Press Retry, then Play."))));
        co_return false;
    }
    Shell::log(QStringLiteral("ClickOnce idle for 90 s, restarting it"));
    m_restarts = 1;
    engine.setStepText(L(QStringLiteral("Checking for MTGO updates again…")));
    co_await monitor.pause();
    if (!pass.live())
        co_return true;
    engine.startGame();
    monitor.setPassCounter(0);
    co_return true;
}
