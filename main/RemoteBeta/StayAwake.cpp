// The idle-sleep hold of Remote Play. On this machine the hold is a
// systemd-inhibit lock of the kind "idle", kept for as long as the small
// program holding it runs.

#include "StayAwake.h"

#include "Brand.h"
#include "ChildProcess.h"
#include "RemoteHelper.h"
#include "Settings.h"
#include "Shell.h"
#include "Tools.h"

#include <QDir>
#include <QFile>

#include <csignal>
#include <memory>

namespace {
std::shared_ptr<platform::ChildProcess> g_hold;

bool holding()
{
    return g_hold && g_hold->started() && g_hold->isRunning();
}
} // namespace

namespace StayAwake {

bool held()
{
    return holding();
}

void update()
{
    const bool wanted = Settings::shared().protectedMode() && Settings::shared().keepRemoteOn() &&
                        RemoteHelper::shared().running();
    if (wanted) {
        if (holding())
            return;
        platform::SpawnOptions o;
        o.program = platform::toolPath(QStringLiteral("/usr/bin/systemd-inhibit"));
        o.arguments = {QStringLiteral("--what=idle"), QStringLiteral("--mode=block"),
                       QStringLiteral("--who=") + Brand::name(),
                       QStringLiteral("--why=Corvelle Remote Play is on: your device can start the game"),
                       QStringLiteral("/bin/sleep"), QStringLiteral("infinity")};
        o.newSession = true;
        auto hold = platform::ChildProcess::start(o);
        if (!hold->started())
            return;   // no hold, no log line; the next call tries again
        g_hold = std::move(hold);
        Shell::log(QStringLiteral("remote play: the Mac stays awake while Remote Play is on"));
        return;
    }
    if (!g_hold)
        return;
    // The holder runs in a session of its own: end it with its child.
    if (g_hold->started() && g_hold->isRunning())
        ::kill(-g_hold->pid(), SIGTERM);
    g_hold.reset();
    Shell::log(QStringLiteral("remote play: the Mac may sleep again"));
}

bool onBattery()
{
    if (previewOnBattery)
        return *previewOnBattery;
    // Running on battery: a battery reports that it is discharging.
    const QDir supplies(QStringLiteral("/sys/class/power_supply"));
    for (const QString& name : supplies.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile type(supplies.filePath(name + QStringLiteral("/type")));
        QFile status(supplies.filePath(name + QStringLiteral("/status")));
        if (!type.open(QIODevice::ReadOnly) || type.read(64).trimmed() != "Battery")
            continue;
        if (status.open(QIODevice::ReadOnly) && status.read(64).trimmed() == "Discharging")
            return true;
    }
    return false;
}

} // namespace StayAwake
