// The platform services as a release build has them (built without test
// switches): every switch set in the environment is ignored, and not one
// switch name is in the library. A last check keeps the product's sources
// from reading a switch anywhere but through its accessor.

#include "platform/Host.h"
#include "platform/Memory.h"
#include "platform/PowerMode.h"
#include "platform/SandboxExec.h"
#include "platform/SystemInfo.h"
#include "platform/TlsTrust.h"
#include "platform/TestSwitches.h"
#include "platform/Tools.h"
#include "platform/Windows.h"
#include "platform/linux/DesktopRecord.h"
#include "tests/kit/ScopedEnv.h"
#include "tests/kit/TestCA.h"

#include <QDirIterator>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <sys/utsname.h>

namespace {

// The switch names, as TestSwitches.h lists them.
QStringList switchNames()
{
    QFile header(QStringLiteral(CORVELLE_SOURCE_DIR "/platform/TestSwitches.h"));
    if (!header.open(QIODevice::ReadOnly))
        return {};
    const QString text = QString::fromUtf8(header.readAll());
    QStringList names;
    const QRegularExpression entry(QStringLiteral(R"re(CORVELLE_SWITCH\("([A-Z0-9_]+)"\))re"));
    for (auto it = entry.globalMatch(text); it.hasNext();)
        names << it.next().captured(1);
    return names;
}

QStringList namesIn(const QString& file, const QStringList& names)
{
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly))
        return {QStringLiteral("(unreadable) ") + file};
    const QByteArray bytes = f.readAll();
    QStringList found;
    for (const QString& name : names)
        if (bytes.contains(name.toLatin1()))
            found << name;
    return found;
}

} // namespace

TEST(ReleaseBuild, TheServicesIgnoreEverySwitch)
{
    ASSERT_FALSE(platform::switches::compiledIn);
    // What this machine says of its power mode without any switch.
    const bool lowPower = platform::lowPowerMode();
    QTemporaryDir dir;
    const QString meminfo = dir.path() + QStringLiteral("/meminfo");
    QFile f(meminfo);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("MemTotal: 1 kB\nMemAvailable: 1 kB\n");
    f.close();
    const QString record = dir.path() + QStringLiteral("/desktop.log");

    const kit::ScopedEnv tools("CORVELLE_TOOLS_DIR", QFile::encodeName(dir.path()));
    const kit::ScopedEnv arch("CORVELLE_HOST_ARCH", "arm64");
    const kit::ScopedEnv rosetta("CORVELLE_ROSETTA", "0");
    const kit::ScopedEnv mem("CORVELLE_MEMINFO", QFile::encodeName(meminfo));
    const kit::ScopedEnv version("CORVELLE_MACOS_VERSION", "11.2");
    const kit::ScopedEnv gpu("CORVELLE_APPLE_GPU_FAMILIES", "1001");
    const kit::ScopedEnv desktop("CORVELLE_DESKTOP_RECORD", QFile::encodeName(record));
    const kit::ScopedEnv windows("CORVELLE_WINDOWS", QFile::encodeName(dir.path() + QStringLiteral("/none")));
    const QString profile = dir.path() + QStringLiteral("/platform_profile");
    f.setFileName(profile);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(lowPower ? "balanced\n" : "low-power\n");
    f.close();
    const kit::ScopedEnv platformProfile("CORVELLE_PLATFORM_PROFILE", QFile::encodeName(profile));
    const kit::ScopedEnv powerBus("CORVELLE_POWER_BUS", "unix:path=" + QFile::encodeName(dir.path()) + "/no-bus");
    const kit::TestCA ca(dir.path() + QStringLiteral("/ca"));
    ASSERT_TRUE(ca.ok());
    const kit::ScopedEnv testCA("CORVELLE_TEST_CA", QFile::encodeName(ca.caFile()));

    // The administrator run's program stays the real one.
    EXPECT_EQ(platform::toolPath(QStringLiteral("/usr/bin/pkexec")), QStringLiteral("/usr/bin/pkexec"));
    // The sandbox program stays the bundle's.
    EXPECT_EQ(platform::sandboxExecPath(QStringLiteral("/opt/Test.app")),
              QStringLiteral("/opt/Test.app/Contents/MacOS/sandbox-exec"));
    EXPECT_EQ(platform::lowPowerMode(), lowPower);
    utsname u{};
    ASSERT_EQ(::uname(&u), 0);
    EXPECT_EQ(platform::hostArchitecture(), QString::fromLatin1(u.machine));
#if defined(__x86_64__)
    EXPECT_TRUE(platform::canRunX86_64());
#endif
    EXPECT_GT(platform::memoryFigures().totalBytes, quint64(1024));
    EXPECT_NE(platform::operatingSystemVersion().major, 11);
    EXPECT_TRUE(platform::metalDeviceFamilies().isEmpty());
    EXPECT_FALSE(platform::desktopRecording());
    platform::recordDesktop(QStringLiteral("badge !"));
    EXPECT_FALSE(QFile::exists(record));
    // The test authority is not trusted: https peers are judged by the
    // system's authorities alone.
    EXPECT_EQ(platform::tlsConfiguration().caCertificates(), QSslConfiguration::defaultConfiguration().caCertificates());
}

TEST(ReleaseBuild, TheLibraryHoldsNoSwitchName)
{
    const QStringList names = switchNames();
    ASSERT_GE(names.size(), 10);
    // The scan finds them where they are compiled in: the same library of
    // the test build reads all but the bundle's, the player's clicks, the
    // clock's speed, the session copy's halt and the Remote Play reaper's
    // way (read by the launcher).
    EXPECT_GE(namesIn(QStringLiteral(TEST_BUILD_PLATFORM), names).size(), names.size() - 5);
    EXPECT_EQ(namesIn(QStringLiteral(RELEASE_BUILD_PLATFORM), names), QStringList());
}

TEST(ReleaseBuild, TheProductReadsSwitchesOnlyThroughTheirAccessor)
{
    const QStringList names = switchNames();
    ASSERT_FALSE(names.isEmpty());
    QStringList offenders;
    int scanned = 0;
    // Every product source: the launcher, the platform, the tools and
    // libraries, the sandbox program, the payload's scripts and helpers.
    for (const char* folder : {"main", "platform", "prefixprep", "pennant", "common", "sandbox", "resources"}) {
        QDirIterator it(QStringLiteral(CORVELLE_SOURCE_DIR "/") + QLatin1String(folder),
                        {QStringLiteral("*.cpp"), QStringLiteral("*.h"), QStringLiteral("*.c"), QStringLiteral("*.cs"),
                         QStringLiteral("*.sh")},
                        QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString file = it.next();
            if (file.endsWith(QLatin1String("/platform/TestSwitches.h")))
                continue;
            QFile f(file);
            if (!f.open(QIODevice::ReadOnly))
                continue;
            ++scanned;
            // Comments may name a switch; code may not.
            QString code = QString::fromUtf8(f.readAll());
            if (file.endsWith(QLatin1String(".sh"))) {
                // A script has no accessor: it names no switch at all.
                code.remove(QRegularExpression(QStringLiteral(R"((^|\s)#[^\n]*)")));
                for (const QString& name : names)
                    if (code.contains(QRegularExpression(QStringLiteral("\\b") + name + QStringLiteral("\\b"))))
                        offenders << file + QStringLiteral(": ") + name;
                continue;
            }
            code.remove(QRegularExpression(QStringLiteral(R"(//[^\n]*)")));
            code.remove(QRegularExpression(QStringLiteral(R"(/\*.*?\*/)"),
                                           QRegularExpression::DotMatchesEverythingOption));
            for (const QString& name : names)
                if (code.contains(QLatin1Char('"') + name + QLatin1Char('"')))
                    offenders << file + QStringLiteral(": ") + name;
        }
    }
    EXPECT_GT(scanned, 100);
    EXPECT_TRUE(offenders.isEmpty()) << offenders.join(QLatin1Char('\n')).toStdString();
}
