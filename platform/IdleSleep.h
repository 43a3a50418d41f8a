#pragma once
// Keeping the machine out of idle sleep (the display may still sleep), and
// whether it runs on battery power.

#include <QObject>
#include <QString>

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

// Asks for a hold in the name of who, for the reason why; nothing when the
// request could not even be made.
std::unique_ptr<IdleSleepHold> preventIdleSleep(const QString& who, const QString& why);

// Keeps the machine out of idle sleep for as long as the process pid runs,
// through a holder that runs on its own: it is not kept by the caller,
// outlives it and ends with that process. False when the holder could not
// be started.
bool preventIdleSleepWhileRunning(pid_t pid, const QString& who, const QString& why);

// The machine runs on one of its own batteries: a system battery (not a
// device's, like a mouse's) is discharging and no outside power source
// (mains, a charger) is online. powerSupplies is the folder in the layout of
// /sys/class/power_supply.
bool onBatteryPower(const QString& powerSupplies = QStringLiteral("/sys/class/power_supply"));

} // namespace platform
