// Play: the launch of one game session. The sequence itself and the state a
// launch keeps are in LaunchSequence; the engine fronts them.

#include "Engine/Engine.h"

#include "Engine/GameMonitor.h"
#include "Engine/LaunchSequence.h"
#include "Updates/Updater.h"
#include "WindowControl.h"

void Engine::play()
{
    if (Updater::shared().mustUpdate()) {
        // A required launcher update comes first.
        WindowControl::showLauncher();
        Updater::shared().checkInBackground(true);
        Shell::log(QStringLiteral("launch: refused, a launcher update is required"));
        return;
    }
    // A second Play while one launch runs would start the game twice.
    if (m_phase.is(Phase::Kind::launching)) {
        Shell::log(QStringLiteral("launch: a launch is already under way; this Play starts nothing"));
        return;
    }
    Analytics::shared().track(QStringLiteral("game_launch"));
    // The launch owns the session from here: a monitor that still follows
    // the last one ends, and the game start brings a new one.
    m_gameMonitor->newLaunch();
    m_launch->begin();
    setPhase(Phase::Kind::launching);
    setNotice(std::nullopt);
    m_launch->run(m_launch->token());
}

QCoro::Task<bool> Engine::checkProtectedStart()
{
    co_return co_await m_launch->checkProtectedStart();
}

QDateTime Engine::launchStartedAt() const
{
    return m_launch->startedAt();
}

std::optional<QDateTime> Engine::protectedSince() const
{
    return m_launch->protectedSince();
}

void Engine::setProtectedSince(std::optional<QDateTime> since)
{
    m_launch->setProtectedSince(since);
}
