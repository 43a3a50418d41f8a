#include "tests/kit/FakeInstall.h"

#include "tests/kit/Kit.h"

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

} // namespace kit
