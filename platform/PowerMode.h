#pragma once
// The system's power-saving mode (the Mac's Low Power Mode). On this
// machine: power-profiles-daemon's active profile on the system bus
// (net.hadess.PowerProfiles, "ActiveProfile" = "power-saver"); where that
// service does not answer, the firmware's platform profile
// (/sys/firmware/acpi/platform_profile = "low-power").
// CORVELLE_POWER_BUS names a bus to ask instead of the system bus;
// CORVELLE_PLATFORM_PROFILE a file to read instead of the firmware's, and
// with it alone no bus is asked at all.

#include <QStringList>

#include <functional>

namespace platform {

// Whether the mode is on; false when neither source can be read. Asks the
// service and waits for its answer (at most two seconds).
bool lowPowerMode();

// Calls changed on the calling thread, which runs an event loop, whenever
// the mode may have changed: the service's PropertiesChanged signal, the
// service coming or going, and a change of the platform profile. One
// callback per process; a later call replaces it.
void watchLowPowerMode(std::function<void()> changed);

// The program and arguments that switch the mode off, to be run with
// administrator rights: "/usr/bin/powerprofilesctl set balanced".
QStringList lowPowerOffCommand();

} // namespace platform
