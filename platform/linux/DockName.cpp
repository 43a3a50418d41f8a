/*
 * Supplies the loader's preload variable and a shared library's file name.
 */
#include "platform/DockName.h"

namespace platform {

QString loaderInsertVariable()
{
    return QStringLiteral("LD_PRELOAD");
}

QString dockNameLibraryFile()
{
    return QStringLiteral("libpennant.so");
}

} // namespace platform
