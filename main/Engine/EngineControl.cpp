// Game control: show, stop and restart the running game. Stop and Restart
// only end processes and the Wine session; the monitor notices the end of
// the session and does its bookkeeping.

#include "Engine/Engine.h"

#include "Clock.h"
#include "Engine/GameMonitor.h"
#include "Engine/LaunchSequence.h"
#include "Paths.h"
#include "RemoteBeta/RemoteHelper.h"
#include "WindowControl.h"

#include <QCoroTask>

namespace {
QCoro::Task<> focusAgainSoon()
{
    co_await Clock::get().sleep(std::chrono::milliseconds(800));
    WindowControl::focusGame();
}

// How long the window manager is given to bring the game's window forward
// before Show game looks whether it did.
constexpr auto kShowTime = std::chrono::milliseconds(1500);

QCoro::Task<> checkInFrontSoon(pid_t pid)
{
    co_await Clock::get().sleep(kShowTime);
    WindowControl::checkGameInFront(pid);
}

// Ends the game's process, then the Wine server; failures are ignored.
QCoro::Task<> endGame()
{
    Shell::pkill(Paths::gameProcess);
    co_await GameMonitor::endWineServer();
}

QCoro::Task<> endWineSession()
{
    co_await Shell::stopWineSession();
}
} // namespace

void Engine::showGame()
{
    const std::optional<pid_t> shown = WindowControl::focusGame();
    if (RemoteHelper::shared().showOnMac())
        focusAgainSoon();
    if (shown)
        checkInFrontSoon(*shown);
}

void Engine::stopGame()
{
    // A launch under way ends before it starts the game.
    if (m_launch->stop()) {
        Shell::log(QStringLiteral("stop: the launch under way ends before the game start"));
        return;
    }
    // While ClickOnce still starts the game there is no session for the
    // monitor to end: the start is given up here, rather than reported as
    // failed once the start watch times out.
    if (m_gameMonitor->abandonStart())
        Shell::log(QStringLiteral("stop: the game start ends"));
    endGame();
}

void Engine::restartGame()
{
    if (!m_phase.is(Phase::Kind::running))
        return;
    m_gameMonitor->setRestartPending(true);
    endWineSession();
}
