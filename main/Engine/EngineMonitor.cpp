// The game monitor. Not built yet: an adopted or started game is not
// followed, so its end is not noticed until the monitor exists.

#include "Engine/Engine.h"

void Engine::startMonitor()
{
    Shell::log(QStringLiteral("monitor: not built yet; the game is not followed"));
}
