#pragma once
// Keeping the machine out of idle sleep (the display may still sleep), and
// whether it runs on battery power.

#include <QString>

#include <memory>
#include <sys/types.h>

namespace platform {

// One hold; the machine may sleep again when it is released or destroyed.
class IdleSleepHold {
public:
    virtual ~IdleSleepHold() = default;
    virtual bool held() = 0;
};

// Takes a hold in the name of who, for the reason why; nothing when none
// could be taken.
std::unique_ptr<IdleSleepHold> preventIdleSleep(const QString& who, const QString& why);

// Keeps the machine out of idle sleep for as long as the process pid runs,
// through a holder that runs on its own: it is not kept by the caller,
// outlives it and ends with that process. False when the holder could not
// be started.
bool preventIdleSleepWhileRunning(pid_t pid, const QString& who, const QString& why);

// A battery provides the power (it is discharging).
bool onBatteryPower();

} // namespace platform
