#include "platform/SettingsPanes.h"
#include "platform/ChildProcess.h"
#include "platform/Tools.h"

#include <QFileInfo>

#include <initializer_list>

namespace platform {

namespace {
struct Opener {
    const char* program;
    QStringList arguments;
};

// Starts the first installed opener.
bool openFirst(std::initializer_list<Opener> openers)
{
    for (const auto& o : openers) {
        const QString path = toolPath(QString::fromLatin1(o.program));
        const QFileInfo info(path);
        if (!info.isFile() || !info.isExecutable())
            continue;
        SpawnOptions spawn;
        spawn.program = path;
        spawn.arguments = o.arguments;
        spawn.newSession = true;
        // The settings program outlives this call; dropping the handle
        // leaves it running and still collects its end.
        return ChildProcess::start(spawn)->started();
    }
    return false;
}
} // namespace

bool openPowerSettings()
{
    return openFirst({
        {"/usr/bin/gnome-control-center", {QStringLiteral("power")}},
        {"/usr/bin/systemsettings", {QStringLiteral("kcm_powerdevilprofilesconfig")}},
        {"/usr/bin/xfce4-power-manager-settings", {}},
    });
}

bool openScreenRecordingSettings()
{
    return openFirst({
        {"/usr/bin/gnome-control-center", {QStringLiteral("privacy")}},
    });
}

} // namespace platform
