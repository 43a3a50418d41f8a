#include "Paths.h"

#include "Brand.h"
#include "common/User.h"

#include <QDir>

namespace Paths {

namespace {

QString computeSupport()
{
    // An empty MTGO_SUPPORT is taken as unset: it would otherwise put the
    // whole support folder into whatever the working folder happens to be.
    const QString forced = qEnvironmentVariable("MTGO_SUPPORT");
    if (!forced.isEmpty())
        return QDir::cleanPath(QDir(forced).absolutePath());
    QString data = qEnvironmentVariable("XDG_DATA_HOME");
    if (data.isEmpty() || !QDir::isAbsolutePath(data))
        data = common::user::homeFolder() + QStringLiteral("/.local/share");
    return QDir::cleanPath(data + QStringLiteral("/Velmora"));
}

QString plus(const QString& base, const char* components)
{
    return base + QLatin1Char('/') + QLatin1String(components);
}

} // namespace

QString support()
{
    static const QString value = computeSupport();
    return value;
}

WineEngine engine()
{
    return Settings::shared().engine();
}

QString prefix()
{
    return plus(support(), engine() == WineEngine::arm64 ? "prefix-arm64" : "prefix");
}

QString logs()
{
    static const QString value = plus(support(), "logs");
    return value;
}

QString bin()
{
    static const QString value = plus(support(), "bin");
    return value;
}

QString status()
{
    static const QString value = plus(support(), "status");
    return value;
}

QString arm64Runtime()
{
    static const QString value = plus(support(), "wine-arm64");
    return value;
}

QString arm64Resources()
{
    static const QString value = plus(arm64Runtime(), "MTGO.app/Contents/Resources");
    return value;
}

QString wineBin()
{
    if (engine() == WineEngine::arm64)
        return plus(arm64Resources(), "bin");
    return plus(support(), "wine/Wine Staging.app/Contents/Resources/wine/bin");
}

QString gameWine()
{
    return plus(wineBin(), "wine");
}

QString gameWineserver()
{
    return plus(wineBin(), "wineserver");
}

QString payload()
{
    static const QString value = [] {
        const QString resources = Brand::resourcesPath();
        return resources.isEmpty() ? QString() : plus(resources, "payload");
    }();
    return value;
}

QString apps20()
{
    return apps20(prefix());
}

QString apps20(const QString& prefix)
{
    return prefix + QStringLiteral("/drive_c/users/") + common::user::loginName() + QStringLiteral("/AppData/Local/Apps/2.0");
}

QString mtgoURL()
{
    return Brand::infoString(QStringLiteral("MTGOManifestURL"));
}

std::map<QString, QString> scriptEnv()
{
    const QString wb = wineBin();
    std::map<QString, QString> env{
        {QStringLiteral("MTGO_SUPPORT"), support()},
        {QStringLiteral("MTGO_PREFIX"), prefix()},
        {QStringLiteral("MTGO_WINEBIN"), wb},
        {QStringLiteral("WINE"), wb + QStringLiteral("/wine")},
        {QStringLiteral("WINESERVER"), wb + QStringLiteral("/wineserver")},
    };
    if (engine() == WineEngine::arm64) {
        env[QStringLiteral("MTGO_ENGINE")] = QStringLiteral("arm64");
        env[QStringLiteral("MTGO_WINE_LIBS")] = plus(arm64Resources(), "lib");
    }
    return env;
}

} // namespace Paths
