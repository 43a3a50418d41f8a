// Launching the game. Not built yet: Play only says so in the launcher log;
// it never pretends that a game started.

#include "Engine/Engine.h"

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
    Shell::log(QStringLiteral("launch: not built yet; the game was not started"));
}

QCoro::Task<bool> Engine::clientUpdatePending(const QString& prefix)
{
    Q_UNUSED(prefix)
    Shell::log(QStringLiteral("client update check: not built yet"));
    co_return false;
}
