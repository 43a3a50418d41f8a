#include "Paths.h"

#include "Brand.h"
#include "Text.h"
#include "common/User.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cstdlib>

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

// Whether the build's x86_64 runtime is the system's Wine: its payload
// settings (key=value lines, the last of a key counting, as the install
// script reads them) name a system Wine folder and no runtime archive.
bool buildUsesSystemWine()
{
    constexpr qint64 kSettingsCap = 64 * 1024;
    const std::optional<QByteArray> settings = text::readSmallFile(plus(payload(), "sources.conf"), kSettingsCap);
    if (!settings)
        return false;
    QByteArray system, archive;
    for (QByteArray line : settings->split('\n')) {
        if (line.endsWith('\r'))
            line.chop(1);
        if (line.startsWith("WINE_X86_64_SYSTEM="))
            system = line.mid(qsizetype(sizeof "WINE_X86_64_SYSTEM=" - 1));
        else if (line.startsWith("WINE_X86_64_SOURCE="))
            archive = line.mid(qsizetype(sizeof "WINE_X86_64_SOURCE=" - 1));
    }
    return !system.isEmpty() && archive.isEmpty();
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

QStringList systemWineFolders()
{
    if (engine() != WineEngine::rosetta || !buildUsesSystemWine())
        return {};
    QStringList folders;
    const QDir bin(wineBin());
    // The loader's links ("wine", "wine64"): the programs the game's
    // processes run. Not the server's, nor the archiver's beside them.
    const QStringList loaders{QStringLiteral("wine"), QStringLiteral("wine64")};
    for (const QFileInfo& entry : bin.entryInfoList(loaders, QDir::System | QDir::Files)) {
        if (!entry.isSymLink())
            continue;
        char* resolved = ::realpath(QFile::encodeName(entry.absoluteFilePath()).constData(), nullptr);
        if (!resolved)
            continue;
        const QString folder = QFileInfo(QFile::decodeName(resolved)).path();
        std::free(resolved);
        if (!folders.contains(folder))
            folders << folder;
    }
    return folders;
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
