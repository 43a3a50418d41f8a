// Answers whether the launcher's installation check accepts the support
// folder that MTGO_SUPPORT names, for the engine the host and the settings
// store give: prints "installed <engine>" (exit 0) or "not installed
// <engine>" (exit 1).

#include "Engine/Engine.h"
#include "Settings.h"

#include <QCoreApplication>

#include <cstdio>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const bool installed = Engine::shared().isInstalled();
    const QByteArray engine = WineEngines::rawValue(Settings::shared().engine()).toUtf8();
    std::printf("%s %s\n", installed ? "installed" : "not installed", engine.constData());
    return installed ? 0 : 1;
}
