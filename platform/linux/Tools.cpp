/*
 * Keeps a tool's default path, or moves its file name into the switched directory, without
 * checking that it exists.
 */
#include "platform/Tools.h"
#include "platform/TestSwitches.h"

#include <QFileInfo>

namespace platform {

QString toolPath(const QString& defaultPath)
{
    const QString dir = switches::value(switches::toolsDir);
    if (dir.isEmpty())
        return defaultPath;
    return dir + QLatin1Char('/') + QFileInfo(defaultPath).fileName();
}

} // namespace platform
