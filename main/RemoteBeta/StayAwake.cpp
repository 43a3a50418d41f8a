// The idle-sleep hold of Remote Play.

#include "RemoteBeta/StayAwake.h"

#include "Brand.h"
#include "platform/IdleSleep.h"
#include "RemoteBeta/RemoteHelper.h"
#include "Settings.h"
#include "Shell.h"

#include <memory>

namespace {
std::unique_ptr<platform::IdleSleepHold> g_hold;
} // namespace

namespace StayAwake {

bool held()
{
    return g_hold && g_hold->held();
}

void update()
{
    const bool wanted = Settings::shared().protectedMode() && Settings::shared().keepRemoteOn() &&
                        RemoteHelper::shared().running();
    if (wanted) {
        if (held())
            return;
        auto hold = platform::preventIdleSleep(Brand::name(),
                                               QStringLiteral("Corvelle Remote Play is on: your device can start the game"));
        if (!hold)
            return;   // no hold, no log line; the next call tries again
        g_hold = std::move(hold);
        Shell::log(QStringLiteral("remote play: the Mac stays awake while Remote Play is on"));
        return;
    }
    if (!g_hold)
        return;
    g_hold.reset();
    Shell::log(QStringLiteral("remote play: the Mac may sleep again"));
}

bool onBattery()
{
    if (previewOnBattery)
        return *previewOnBattery;
    return platform::onBatteryPower();
}

} // namespace StayAwake
