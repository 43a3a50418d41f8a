#pragma once
// Every environment variable that changes what a platform service does on
// this machine. The release launcher runs without any of them; tests set
// them to point a service at a file, a folder or a scripted answer. Keep this
// list and the table in README.md in step.

namespace platform::switches {

// --- host, tools and processes -------------------------------------------

// "arm64" (or "aarch64") makes this machine count as Apple silicon; any other
// value is taken as the machine name as it is. Unset: the kernel's machine.
inline constexpr char hostArch[] = "CORVELLE_HOST_ARCH";
// "1" or "0": whether x86_64 programs can run (the Rosetta question). Unset:
// true on an x86_64 machine, else whether binfmt_misc has an x86_64 handler.
inline constexpr char rosetta[] = "CORVELLE_ROSETTA";
// A folder: every macOS tool path ("/usr/bin/osascript", "/usr/bin/pkexec",
// ...) is taken from this folder by its file name instead.
inline constexpr char toolsDir[] = "CORVELLE_TOOLS_DIR";
// A bundle folder (<name>.app) for programs that do not live inside one
// (test programs). Ignored by an executable inside a bundle.
inline constexpr char bundle[] = "CORVELLE_BUNDLE";

// --- desktop -------------------------------------------------------------

// A file that scripts the notification service instead of the session bus:
// "status=", "grant=", "grantError=", "addError=", "alertStyle=",
// "alertSetting=", "centerSetting=", "silent=" lines. Every call is recorded
// as one JSON line in the file of the same name plus ".log".
inline constexpr char notifyStandIn[] = "CORVELLE_NOTIFY_STANDIN";
// A file that replaces the X11 window list: one window per line,
// "pid x y width height [hidden] [override] [id=N]" (windows are numbered
// by line unless id= names the number), and one optional line
// "pointer x y [down]" for the pointer. A missing file means no window
// system.
inline constexpr char windows[] = "CORVELLE_WINDOWS";
// A file to which the desktop actions are appended as lines ("badge !",
// "attention informational", "activate 1234", "window show launcher"...).
inline constexpr char desktopRecord[] = "CORVELLE_DESKTOP_RECORD";

// --- memory --------------------------------------------------------------

// A file read in place of /proc/meminfo.
inline constexpr char meminfo[] = "CORVELLE_MEMINFO";
// A file read in place of /proc/pressure/memory.
inline constexpr char memoryPressure[] = "CORVELLE_MEMORY_PRESSURE";

// --- power ---------------------------------------------------------------

// A bus address (a private dbus-daemon's) asked for the power-profiles
// service instead of the system bus.
inline constexpr char powerBus[] = "CORVELLE_POWER_BUS";
// A file read in place of /sys/firmware/acpi/platform_profile. Set without
// CORVELLE_POWER_BUS, no bus is asked: the file alone decides.
inline constexpr char platformProfile[] = "CORVELLE_PLATFORM_PROFILE";

// --- prefix tool ---------------------------------------------------------

// The macOS version the host reports ("major.minor" or "major.minor.patch").
inline constexpr char macOSVersion[] = "CORVELLE_MACOS_VERSION";
// Comma-separated Metal GPU family values of the one stand-in GPU
// ("1001" is the Apple 1 family). Unset or empty: no Metal device.
inline constexpr char appleGPUFamilies[] = "CORVELLE_APPLE_GPU_FAMILIES";

// --- protected mode ------------------------------------------------------

// "<point>:<folder>": the launcher halts at the named step of the session
// copy ("moved-aside", "cloning", "carried-back", "discard-renamed"): it
// writes the point's name into the FIFO <folder>/reached, then waits until
// the FIFO <folder>/go has been opened for writing and closed again, so a
// test can act (or kill the launcher) at exactly that step. Compiled only
// into builds with tests (CORVELLE_TEST_SWITCHES).
inline constexpr char testPause[] = "CORVELLE_TEST_PAUSE";

} // namespace platform::switches
