#pragma once
// Keeping the machine out of idle sleep (the display may still sleep), and
// whether it runs on battery power.

#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <sys/types.h>

namespace platform {

// One hold. Asking for it is not having it: the hold is pending until the
// system has granted it, held from then on, and ended when the holder gave
// up or lost it (then for good). Released when destroyed. Main thread.
class IdleSleepHold : public QObject {
    Q_OBJECT
public:
    enum class State { pending, held, ended };
    Q_ENUM(State)
    ~IdleSleepHold() override = default;
    State state() const { return m_state; }

Q_SIGNALS:
    // The state went from pending to held, or to ended.
    void stateChanged(platform::IdleSleepHold::State state);

protected:
    IdleSleepHold() = default;
    // Moves on (never back, never from ended); emits once per move.
    void moveTo(State state);

private:
    State m_state = State::pending;
};

// Asks for a hold in the name of who, for the reason why: logind's idle
// inhibitor (org.freedesktop.login1.Manager.Inhibit, "idle", "block"),
// asked on the event loop, never waited for; its descriptor is kept by this
// process, so the kernel lets it go when this process dies. refused is
// called once, on the main thread, with the reason when no hold could be had
// (no system bus, no logind, a refusal): then the hold has ended, possibly
// already on return. A hold logind lets go of later ends too.
std::unique_ptr<IdleSleepHold> preventIdleSleep(const QString& who, const QString& why,
                                                std::function<void(const QString& reason)> refused = {});

// Keeps the machine out of idle sleep for as long as the process pid runs:
// a hold as preventIdleSleep() gives, kept until the process's pidfd says
// it ended; refused as there. False when the process is already gone.
bool preventIdleSleepWhileRunning(pid_t pid, const QString& who, const QString& why,
                                  std::function<void(const QString& reason)> refused = {});

// The machine runs on one of its own batteries: a system battery (not a
// device's, like a mouse's) is discharging and no outside power source
// (mains, a charger) is online. powerSupplies is the folder in the layout of
// /sys/class/power_supply.
bool onBatteryPower(const QString& powerSupplies = QStringLiteral("/sys/class/power_supply"));

} // namespace platform
