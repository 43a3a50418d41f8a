#pragma once
// Every environment variable that changes what a platform service does on
// this machine: tests set them to point a service at a file, a folder or a
// scripted answer. They exist only in builds with tests (the build defines
// CORVELLE_TEST_SWITCHES); in a release build every switch is off and its
// name is not even compiled in, so nothing outside can change a service.
// Every reader goes through value() or isSet(). Keep this list and the
// table in README.md in step.

#include <QString>

namespace platform::switches {

struct Switch {
    const char* name;   // null: compiled out
};

#ifdef CORVELLE_TEST_SWITCHES
#define CORVELLE_SWITCH(name) Switch{name}
inline constexpr bool compiledIn = true;
#else
#define CORVELLE_SWITCH(name) Switch{nullptr}
inline constexpr bool compiledIn = false;
#endif

// Whether the switch is set (possibly to an empty value); never in a
// release build.
inline bool isSet(Switch s)
{
    return s.name && qEnvironmentVariableIsSet(s.name);
}
// The switch's value; empty when it is not set, and always in a release
// build.
inline QString value(Switch s)
{
    return s.name ? qEnvironmentVariable(s.name) : QString();
}

// --- host, tools and processes -------------------------------------------

// "arm64" (or "aarch64") makes this machine count as Apple silicon; any other
// value is taken as the machine name as it is. Unset: the kernel's machine.
inline constexpr Switch hostArch = CORVELLE_SWITCH("CORVELLE_HOST_ARCH");
// "1" or "0": whether x86_64 programs can run (the Rosetta question). Unset:
// true on an x86_64 machine, else whether binfmt_misc has an x86_64 handler.
inline constexpr Switch rosetta = CORVELLE_SWITCH("CORVELLE_ROSETTA");
// A folder: every macOS tool path ("/usr/bin/osascript", "/usr/bin/pkexec",
// ...) is taken from this folder by its file name instead.
inline constexpr Switch toolsDir = CORVELLE_SWITCH("CORVELLE_TOOLS_DIR");
// Set (any value): the Remote Play helper's reaper keeps the helper's tree
// without a PID namespace, as where the kernel refuses one.
inline constexpr Switch reaperWithoutNamespace = CORVELLE_SWITCH("CORVELLE_REAPER_NO_NAMESPACE");
// A bundle folder (<name>.app) for programs that do not live inside one
// (test programs). Ignored by an executable inside a bundle.
inline constexpr Switch bundle = CORVELLE_SWITCH("CORVELLE_BUNDLE");

// --- desktop -------------------------------------------------------------

// A file that scripts the notification service instead of the session bus:
// "status=", "grant=", "grantError=", "addError=", "alertStyle=",
// "alertSetting=", "centerSetting=", "silent=" lines. Every call is recorded
// as one JSON line in the file of the same name plus ".log".
inline constexpr Switch notifyStandIn = CORVELLE_SWITCH("CORVELLE_NOTIFY_STANDIN");
// A file that replaces the X11 window list: one window per line,
// "pid x y width height [hidden] [override] [id=N]" (windows are numbered
// by line unless id= names the number), and one optional line
// "pointer x y [down]" for the pointer. A missing file means no window
// system.
inline constexpr Switch windows = CORVELLE_SWITCH("CORVELLE_WINDOWS");
// A file to which the desktop actions are appended as lines ("badge !",
// "attention informational", "activate 1234", "window show launcher",
// "open <address>" for an address that is then not opened, "reveal <path>"
// for a file that is then not shown...).
inline constexpr Switch desktopRecord = CORVELLE_SWITCH("CORVELLE_DESKTOP_RECORD");

// A file of the player's clicks for end-to-end tests of the launcher: lines
// "play", "stop", "show", "restart", "repair" and "report" appended to it
// are acted on as the launcher's buttons (Repair and Save to Downloads for
// the last two) would.
inline constexpr Switch userActions = CORVELLE_SWITCH("CORVELLE_USER_ACTIONS");

// A number from 1 to 1000: the launcher's clock runs that many times faster
// than the real one (its time of day, its waits and timers alike), so an
// end-to-end test can follow minutes of a game session in seconds.
inline constexpr Switch timeScale = CORVELLE_SWITCH("CORVELLE_TIME_SCALE");

// --- network -------------------------------------------------------------

// A PEM file of certificate authorities trusted in addition to the system's
// (tests serve https from loopback with an authority made at test time).
// Verification stays on.
inline constexpr Switch testCA = CORVELLE_SWITCH("CORVELLE_TEST_CA");

// --- memory --------------------------------------------------------------

// A file read in place of /proc/meminfo.
inline constexpr Switch meminfo = CORVELLE_SWITCH("CORVELLE_MEMINFO");
// A file read in place of /proc/pressure/memory.
inline constexpr Switch memoryPressure = CORVELLE_SWITCH("CORVELLE_MEMORY_PRESSURE");

// --- power ---------------------------------------------------------------

// A bus address (a private dbus-daemon's) asked for the power-profiles
// service instead of the system bus.
inline constexpr Switch powerBus = CORVELLE_SWITCH("CORVELLE_POWER_BUS");
// A file read in place of /sys/firmware/acpi/platform_profile. Set without
// CORVELLE_POWER_BUS, no bus is asked: the file alone decides.
inline constexpr Switch platformProfile = CORVELLE_SWITCH("CORVELLE_PLATFORM_PROFILE");

// --- prefix tool ---------------------------------------------------------

// The macOS version the host reports ("major.minor" or "major.minor.patch").
inline constexpr Switch macOSVersion = CORVELLE_SWITCH("CORVELLE_MACOS_VERSION");
// Comma-separated Metal GPU family values of the one stand-in GPU
// ("1001" is the Apple 1 family). Unset or empty: no Metal device.
inline constexpr Switch appleGPUFamilies = CORVELLE_SWITCH("CORVELLE_APPLE_GPU_FAMILIES");

// --- protected mode ------------------------------------------------------

// "<point>:<folder>": the launcher halts at the named step of the session
// copy ("moved-aside", "cloning", "carried-back", "discard-renamed"): it
// writes the point's name into the FIFO <folder>/reached, then waits until
// the FIFO <folder>/go has been opened for writing and closed again, so a
// test can act (or kill the launcher) at exactly that step.
inline constexpr Switch testPause = CORVELLE_SWITCH("CORVELLE_TEST_PAUSE");

#undef CORVELLE_SWITCH

} // namespace platform::switches
