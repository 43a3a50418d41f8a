/*
 * Tells which architecture the host has and whether x86_64 programs can run on it. In both answers
 * a test switch goes before the system; without one, the first comes from uname and the second
 * from the build's own architecture or, on other builds, from binfmt_misc.
 */
#include "platform/Host.h"
#include "platform/TestSwitches.h"

#include <QDir>
#include <QFile>

#include <sys/utsname.h>

namespace platform {

namespace {

QString kernelMachine()
{
    utsname u{};
    if (::uname(&u) != 0)
        return {};
    return QString::fromLatin1(u.machine);
}

QString normalised(const QString& machine)
{
    if (machine == QLatin1String("aarch64") || machine == QLatin1String("arm64"))
        return QStringLiteral("arm64");
    if (machine == QLatin1String("amd64"))
        return QStringLiteral("x86_64");
    // Other names pass unchanged, and the empty one from a failed uname stays empty.
    return machine;
}

// An enabled binfmt_misc entry that runs x86_64 ELF programs (qemu-user,
// FEX, box64 register themselves there).
[[maybe_unused]] bool binfmtRunsX86_64()
{
    const QDir dir(QStringLiteral("/proc/sys/fs/binfmt_misc"));
    const QStringList entries = dir.entryList(QDir::Files | QDir::NoDotAndDotDot);
    for (const QString& name : entries) {
        const QString lower = name.toLower();
        if (!lower.contains(QLatin1String("x86_64")) && !lower.contains(QLatin1String("x86-64"))
            && !lower.contains(QLatin1String("fex")) && !lower.contains(QLatin1String("box64")))
            continue;
        QFile f(dir.filePath(name));
        if (!f.open(QIODevice::ReadOnly))
            continue;
        if (f.read(4096).startsWith("enabled"))
            return true;
    }
    return false;
}

} // namespace

QString hostArchitecture()
{
    const QString forced = switches::value(switches::hostArch);
    if (!forced.isEmpty())
        return normalised(forced);
    return normalised(kernelMachine());
}

bool hostIsAppleSilicon()
{
    // Worked out on the first call and kept: a hostArch switch changed later shows in
    // hostArchitecture() but not here.
    static const bool value = hostArchitecture() == QLatin1String("arm64");
    return value;
}

bool canRunX86_64()
{
    // Once set, the switch decides alone: "1" gives true and any other value false, even on an
    // x86_64 build.
    if (switches::isSet(switches::rosetta))
        return switches::value(switches::rosetta).trimmed() == QLatin1String("1");
#if defined(__x86_64__)
    return true;
#else
    return binfmtRunsX86_64();
#endif
}

} // namespace platform
