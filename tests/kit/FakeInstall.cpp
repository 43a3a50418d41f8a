/*
 * Fills a support folder with the files of an installed runtime and prefix, for either engine. The
 * two small installers place shell scripts that only exit; installPlayable places a recording fake
 * Wine, lets it make the prefix, and then adds the compilers and markers on top.
 */
#include "tests/kit/FakeInstall.h"

#include "tests/kit/Kit.h"

#include <QFile>
#include <QProcessEnvironment>

namespace kit {

namespace {
const QByteArray kTinyWine = "#!/bin/sh\nexit 0\n";

QString placeRuntime(const QString& bin)
{
    writeFile(bin + QStringLiteral("/wine"), kTinyWine, true);
    writeFile(bin + QStringLiteral("/wineserver"), kTinyWine, true);
    return bin + QStringLiteral("/wine");
}
} // namespace

QString installFakeRosettaRuntime(const QString& support)
{
    const QString wine = placeRuntime(support + QStringLiteral("/wine/Wine Staging.app/Contents/Resources/wine/bin"));
    writeFile(support + QStringLiteral("/prefix/.mtgo-dotnet48"), {});
    writeFile(support + QStringLiteral("/bin/AudioPatch.exe"), "MZ");
    return wine;
}

QString installFakeArm64Runtime(const QString& support)
{
    const QString wine =
        placeRuntime(support + QStringLiteral("/wine-arm64/MTGO.app/Contents/Resources/bin"));
    writeFile(support + QStringLiteral("/prefix-arm64/.mtgo-arm64-ready"), {});
    return wine;
}

FakeRuntime installPlayable(const QString& support, bool arm64, bool configured, const QString& home)
{
    const QString runtime = arm64 ? support + QStringLiteral("/wine-arm64/MTGO.app/Contents/Resources")
                                  : support + QStringLiteral("/wine/Wine Staging.app/Contents/Resources/wine");
    const QString prefix = support + (arm64 ? QStringLiteral("/prefix-arm64") : QStringLiteral("/prefix"));
    FakeRuntime rt = FakeRuntime::create(runtime);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("WINEPREFIX"), prefix);
    // A script or record path inherited from the caller would steer this setup run or send its
    // record elsewhere.
    env.remove(QStringLiteral("CORVELLE_FAKEWINE_SCRIPT"));
    env.remove(QStringLiteral("CORVELLE_FAKEWINE_RECORD"));
    if (!home.isEmpty())
        env.insert(QStringLiteral("HOME"), home);
    // Runs before the files below are written, so that they go into a prefix that wineboot has
    // already made.
    run(rt.wine, {QStringLiteral("wineboot"), QStringLiteral("--init")}, env);
    for (const char* framework : {"Framework64", "FrameworkArm64"})
        writeFile(prefix + QStringLiteral("/drive_c/windows/Microsoft.NET/") + QLatin1String(framework) +
                      QStringLiteral("/v4.0.30319/csc.exe"),
                  peImage(nativePeMachine()));
    writeFile(prefix + (arm64 ? QStringLiteral("/.mtgo-arm64-ready") : QStringLiteral("/.mtgo-dotnet48")), {});
    // Exactly "3" without a line end; with one, the marker wouldn't count and configure.sh would
    // run.
    if (configured)
        writeFile(prefix + QStringLiteral("/.mtgo-config-version"), "3");
    writeFile(support + QStringLiteral("/bin/AudioPatch.exe"), peImage(nativePeMachine()));
    // The wineboot run above was recorded too; removing the record leaves the test with its own
    // calls only.
    QFile::remove(rt.recordPath());
    return rt;
}

} // namespace kit
