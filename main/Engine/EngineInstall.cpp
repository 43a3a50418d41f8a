// Installation of the engine's runtime and prefix, and of Rosetta 2.
// The install scripts are not driven yet: these operations say so in the
// launcher log and leave the phase alone.

#include "Engine.h"

#include <csignal>

void Engine::install()
{
    Shell::log(QStringLiteral("install: not built yet; nothing was installed"));
}

void Engine::stopInstaller()
{
    // Only an installer this engine started is ever stopped; none is yet.
    if (!m_installProcess || !m_installProcess->isRunning())
        return;
    m_installProcess->sendSignal(SIGTERM);
}

void Engine::installRosetta()
{
    Shell::log(QStringLiteral("install: installing Rosetta 2 is not built yet"));
}
