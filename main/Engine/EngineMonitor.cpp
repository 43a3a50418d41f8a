// The game monitor as the engine fronts it. The monitor itself, with the
// session's state, is GameMonitor; its checks while the game runs are in
// FreezeWatch, its watch of the ClickOnce start in ClickOnceWatch.

#include "Engine/Engine.h"

#include "Engine/GameMonitor.h"

void Engine::startMonitor()
{
    m_gameMonitor->start();
}

void Engine::stopMonitor()
{
    m_gameMonitor->stop();
}

bool Engine::monitorRunning() const
{
    return m_gameMonitor->running();
}

bool Engine::gameSeen() const
{
    return m_gameMonitor->gameSeen();
}

QDateTime Engine::gameStartedAt() const
{
    return m_gameMonitor->gameStartedAt();
}

void Engine::trimTraceLog()
{
    FreezeWatch::trimLog(traceLog(), traceLogMaxBytes, FreezeWatch::traceLogKeepBytes);
}
