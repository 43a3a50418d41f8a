/*
 * Keeps a cached copy of the system's power-saving state and turns a difference from it into a
 * signal, a log line and, during a game, a warning. Change notices and the end of a turn-off
 * request both lead into refresh(), which does nothing when the new reading equals the cached one.
 * m_busy is held from turnOff() until the command and a short wait are over, which keeps a second
 * request out.
 */
#include "Watchers/LowPowerWatch.h"

#include "Analytics.h"
#include "Brand.h"
#include "Clock.h"
#include "Engine/Engine.h"
#include "Localisation.h"
#include "Shell.h"
#include "WindowControl.h"
#include "platform/PowerMode.h"
#include "platform/SettingsPanes.h"

namespace {
LowPowerWatch* g_watch = nullptr;
}

LowPowerWatch& LowPowerWatch::shared()
{
    if (!g_watch) {
        // The pointer is set before refresh(), so code reached from there that calls shared()
        // again finds this object.
        g_watch = new LowPowerWatch();
        g_watch->refresh();
        // Notices may come in bursts and from inside a bus call: each one
        // reads the mode anew on a later turn of the event loop.
        platform::watchLowPowerMode([] {
            if (LowPowerWatch* watch = g_watch)
                QMetaObject::invokeMethod(watch, [watch] { watch->refresh(); }, Qt::QueuedConnection);
        });
    }
    return *g_watch;
}

void LowPowerWatch::resetForTests()
{
    delete g_watch;
    g_watch = nullptr;
}

void LowPowerWatch::refresh()
{
    const bool now = platform::lowPowerMode() || qEnvironmentVariableIsSet("MTGO_SIMULATE_LOW_POWER");
    if (now == m_on)
        return;
    m_on = now;
    Q_EMIT changed();
    if (!now)
        return;
    if (!m_tracked) {
        m_tracked = true;
        Analytics::shared().track(QStringLiteral("low_power"));
    }
    Shell::log(QStringLiteral("Low Power Mode is on"));
    // A mode that was already on when the game started gives no warning, because an unchanged
    // reading returns earlier.
    if (!Engine::shared().phase().is(Phase::Kind::running) || m_notifiedThisGame)
        return;
    m_notifiedThisGame = true;
    WindowControl::warn(L(QStringLiteral("Low Power Mode is on, so MTGO may feel slow. You can turn it off in %@."),
                          {Brand::name()}));
}

void LowPowerWatch::turnOff()
{
    if (m_busy)
        return;
    m_busy = true;
    Q_EMIT changed();
    runTurnOff();
}

QCoro::Task<> LowPowerWatch::runTurnOff()
{
    const bool done = co_await Shell::runAdmin(platform::lowPowerOffCommand());
    co_await Clock::get().sleep(std::chrono::milliseconds(500));
    m_busy = false;
    Q_EMIT changed();
    // Read even when the command failed, so m_on follows the system and not the command's result.
    refresh();
    Shell::log(QStringLiteral("Low Power Mode off: ") + (done ? QStringLiteral("done") : QStringLiteral("cancelled or failed")));
    if (done)
        Analytics::shared().track(QStringLiteral("low_power_off"));
}

void LowPowerWatch::preview(bool on, bool busy)
{
    if (m_on == on && m_busy == busy)
        return;
    m_on = on;
    m_busy = busy;
    Q_EMIT changed();
}

void LowPowerWatch::openBatterySettings()
{
    if (!platform::openPowerSettings())
        Shell::log(QStringLiteral("Low Power Mode settings: no power settings program to open"));
}
