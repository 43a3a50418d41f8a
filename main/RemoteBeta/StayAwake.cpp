// The idle-sleep hold of Remote Play.

#include "RemoteBeta/StayAwake.h"
#include "Render/RenderRun.h"

#include "Brand.h"
#include "platform/IdleSleep.h"
#include "RemoteBeta/RemoteHelper.h"
#include "Settings.h"
#include "Shell.h"

#include <memory>
#include <utility>

namespace {

using platform::IdleSleepHold;

// The hold asked for, pending or held; none once it has ended.
std::unique_ptr<IdleSleepHold> g_hold;
// g_hold has been granted (and the line that says so written).
bool g_granted = false;
// A refusal has been logged since the last grant or since the hold was
// last not wanted: one line for a run of them, as every update asks again.
bool g_refusalLogged = false;

const QString kAwake = QStringLiteral("remote play: the Mac stays awake while Remote Play is on");
const QString kMaySleep = QStringLiteral("remote play: the Mac may sleep again");

void refused(const QString& reason)
{
    if (std::exchange(g_refusalLogged, true))
        return;
    Shell::log(QStringLiteral("remote play: no idle-sleep hold while Remote Play is on (") + reason + QLatin1Char(')'));
}

// The hold counts from the moment the system granted it; a hold lost on
// the way (logind let go of it) is given up, so the next update asks again.
void holdChanged(IdleSleepHold* hold, IdleSleepHold::State state)
{
    if (hold != g_hold.get())
        return;
    if (state == IdleSleepHold::State::held) {
        g_granted = true;
        g_refusalLogged = false;
        Shell::log(kAwake);
        return;
    }
    // Ended: the object goes once its signal has been delivered.
    g_hold.release()->deleteLater();
    if (std::exchange(g_granted, false))
        Shell::log(kMaySleep);
}

} // namespace

namespace StayAwake {

bool held()
{
    return g_hold && g_hold->state() == IdleSleepHold::State::held;
}

void update()
{
    // A render's Remote Play states are pictures only.
    if (RenderRun::active())
        return;
    const bool wanted = Settings::shared().protectedMode() && Settings::shared().keepRemoteOn() &&
                        RemoteHelper::shared().running();
    if (wanted) {
        if (g_hold)
            return;   // one hold at most, granted or on its way
        auto hold = platform::preventIdleSleep(Brand::name(),
                                               QStringLiteral("Corvelle Remote Play is on: your device can start the game"),
                                               refused);
        if (!hold || hold->state() == IdleSleepHold::State::ended)
            return;   // no hold; the next call tries again
        IdleSleepHold* raw = hold.get();
        QObject::connect(raw, &IdleSleepHold::stateChanged, raw,
                         [raw](IdleSleepHold::State state) { holdChanged(raw, state); });
        g_hold = std::move(hold);
        return;
    }
    g_refusalLogged = false;   // said again once Remote Play is on again
    if (!g_hold)
        return;
    g_hold.reset();
    if (std::exchange(g_granted, false))
        Shell::log(kMaySleep);
}

bool onBattery()
{
    if (previewOnBattery)
        return *previewOnBattery;
    return platform::onBatteryPower();
}

} // namespace StayAwake
