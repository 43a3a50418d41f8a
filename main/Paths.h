#pragma once
// Every location of the launcher. Folders are absolute file-system paths
// without a trailing slash. Members marked "follows the engine" are worked
// out at each call from Settings::engine().

#include "Settings.h"

#include <QString>

#include <map>

namespace Paths {
QString support();          // MTGO_SUPPORT, else the platform's application-support folder + "Velmora"; once
WineEngine engine();        // Settings::shared().engine()
QString prefix();           // follows the engine
QString logs();
QString bin();
QString status();
QString arm64Runtime();
QString arm64Resources();
QString wineBin();          // follows the engine
QString gameWine();         // follows the engine
QString gameWineserver();   // follows the engine
// A runtime made from the system's own Wine (the build names the system's
// Wine and no runtime archive in payload/sources.conf, and install.sh links
// the system's programs into wineBin()) runs its programs from where those
// links lead: the folders of their resolved targets (Debian's
// /usr/lib/wine), which count as the runtime's. Empty for any other
// runtime. Follows the engine.
QStringList systemWineFolders();
QString payload();          // the bundle's Resources + "payload"
QString apps20();           // follows the engine
// The ClickOnce store of a given prefix: <prefix>/drive_c/users/<login>/AppData/Local/Apps/2.0.
QString apps20(const QString& prefix);
inline const QString gameProcess = QStringLiteral("\\\\MTGO\\.exe");
QString mtgoURL();          // the game's ClickOnce deployment manifest address (a build setting)
std::map<QString, QString> scriptEnv();   // follows the engine
} // namespace Paths
