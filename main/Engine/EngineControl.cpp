// Game control: show, stop and restart the running game.

#include "Engine/Engine.h"

#include "Clock.h"
#include "Engine/LaunchSequence.h"
#include "RemoteBeta/RemoteHelper.h"
#include "WindowControl.h"

#include <QCoroTask>

namespace {
QCoro::Task<> focusAgainSoon()
{
    co_await Clock::get().sleep(std::chrono::milliseconds(800));
    WindowControl::focusGame();
}
} // namespace

void Engine::showGame()
{
    if (RemoteHelper::shared().showOnMac()) {
        WindowControl::focusGame();
        focusAgainSoon();
        return;
    }
    WindowControl::focusGame();
}

void Engine::stopGame()
{
    // A launch under way ends before it starts the game.
    if (m_launch->stop()) {
        Shell::log(QStringLiteral("stop: the launch under way ends before the game start"));
        return;
    }
    Shell::log(QStringLiteral("stop: not built yet; the game keeps running"));
}

void Engine::restartGame()
{
    if (!m_phase.is(Phase::Kind::running))
        return;
    Shell::log(QStringLiteral("restart: not built yet; the game keeps running"));
}
