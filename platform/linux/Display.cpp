/*
 * Decides whether a window system is there: X11 by really connecting, Wayland only by its variable
 * and an installed Qt plugin.
 */
#include "platform/Display.h"

#include <QDir>
#include <QLibraryInfo>

#include <xcb/xcb.h>

namespace platform {

bool windowSystemReachable()
{
    if (!qEnvironmentVariable("QT_QPA_PLATFORM").isEmpty())
        return true;
    if (!qEnvironmentVariable("DISPLAY").isEmpty()) {
        xcb_connection_t* conn = xcb_connect(nullptr, nullptr);
        const bool connected = conn && !xcb_connection_has_error(conn);
        // xcb_connect hands back an object even when it fails, so it is released on both paths.
        xcb_disconnect(conn);
        if (connected)
            return true;
    }
    if (!qEnvironmentVariable("WAYLAND_DISPLAY").isEmpty()) {
        const QDir platforms(QLibraryInfo::path(QLibraryInfo::PluginsPath) + QStringLiteral("/platforms"));
        return !platforms.entryList({QStringLiteral("libqwayland*.so")}, QDir::Files).isEmpty();
    }
    return false;
}

} // namespace platform
