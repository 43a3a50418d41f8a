#pragma once
// The operating system's version and the GPU families the machine offers, as
// the prefix tool asks for them on a Mac. Linux has neither a macOS version
// nor Metal, so both are stand-ins with test switches (TestSwitches.h).

#include <QString>
#include <QList>

namespace platform {

struct OperatingSystemVersion {
    qint64 major = 0;
    qint64 minor = 0;
    qint64 patch = 0;
};

// The version the host counts as. CORVELLE_MACOS_VERSION when it is set and
// well-formed, else kStandInMacOSVersion.
OperatingSystemVersion operatingSystemVersion();
bool isOperatingSystemAtLeast(const OperatingSystemVersion& version);
// Human-readable, e.g. "Version 15.0 (Linux 6.1.0-18-amd64)".
QString operatingSystemVersionString();

inline constexpr OperatingSystemVersion kStandInMacOSVersion{15, 0, 0};

// The GPU family values each Metal device supports, one list per device.
// No Metal here: empty unless CORVELLE_APPLE_GPU_FAMILIES names a stand-in
// device's families.
QList<QList<qint64>> metalDeviceFamilies();
// Whether at least one Metal device supports the family (Apple 1 is 1001).
bool anyMetalDeviceSupportsFamily(qint64 family);

} // namespace platform
