/*
 * Answers version and GPU questions from test switches, which are read again on every call. A
 * version switch that parses replaces the fixed default, and comparisons and the display text both
 * build on that result. GPU families come from the switch alone, so without it there is no device.
 */
#include "platform/SystemInfo.h"
#include "platform/TestSwitches.h"

#include <QStringList>

#include <charconv>
#include <sys/utsname.h>

namespace platform {

namespace {

bool parseNumber(const QString& text, qint64& out)
{
    const QByteArray bytes = text.toLatin1();
    if (bytes.isEmpty() || text.size() != bytes.size())
        return false;
    // Digits only: from_chars alone would accept a leading minus. A number too large for qint64
    // fails below through ec.
    for (char c : bytes)
        if (c < '0' || c > '9')
            return false;
    const auto [end, ec] = std::from_chars(bytes.constData(), bytes.constData() + bytes.size(), out);
    return ec == std::errc() && end == bytes.constData() + bytes.size();
}

bool versionFromSwitch(OperatingSystemVersion& version)
{
    const QString text = switches::value(switches::macOSVersion);
    const QStringList pieces = text.split(QLatin1Char('.'));
    if (text.isEmpty() || pieces.size() < 2 || pieces.size() > 3)
        return false;
    // Missing pieces stay 0, so "14.2" gives 14.2.0. "14" and "14..1" are refused, and version is
    // written only once every piece has parsed, which keeps the caller's default intact.
    qint64 numbers[3] = {0, 0, 0};
    for (int i = 0; i < pieces.size(); ++i)
        if (!parseNumber(pieces[i], numbers[i]))
            return false;
    version = {numbers[0], numbers[1], numbers[2]};
    return true;
}

} // namespace

OperatingSystemVersion operatingSystemVersion()
{
    OperatingSystemVersion version = kStandInMacOSVersion;
    versionFromSwitch(version);
    return version;
}

bool isOperatingSystemAtLeast(const OperatingSystemVersion& wanted)
{
    const OperatingSystemVersion have = operatingSystemVersion();
    // The first differing part decides: 14.0 satisfies 13.6 although its minor is lower.
    if (have.major != wanted.major)
        return have.major > wanted.major;
    if (have.minor != wanted.minor)
        return have.minor > wanted.minor;
    return have.patch >= wanted.patch;
}

QString operatingSystemVersionString()
{
    const OperatingSystemVersion v = operatingSystemVersion();
    QString text = QStringLiteral("Version %1.%2").arg(v.major).arg(v.minor);
    if (v.patch != 0)
        text += QStringLiteral(".%1").arg(v.patch);
    utsname name{};
    if (::uname(&name) == 0)
        text += QStringLiteral(" (%1 %2)").arg(QString::fromLocal8Bit(name.sysname), QString::fromLocal8Bit(name.release));
    return text;
}

QList<QList<qint64>> metalDeviceFamilies()
{
    const QString text = switches::value(switches::appleGPUFamilies);
    if (text.trimmed().isEmpty())
        return {};
    QList<qint64> families;
    for (const QString& piece : text.split(QLatin1Char(','))) {
        qint64 value = 0;
        // Unreadable pieces are skipped: "7, x, 8" gives one device with families 7 and 8, and "x"
        // alone one device with none.
        if (parseNumber(piece.trimmed(), value))
            families.append(value);
    }
    return {families};
}

bool anyMetalDeviceSupportsFamily(qint64 family)
{
    for (const auto& device : metalDeviceFamilies())
        if (device.contains(family))
            return true;
    return false;
}

} // namespace platform
