// Before a launch: the ARM64 runtime brought up to the build that ships in
// the payload, and the prefix's base configuration brought up to the
// configuration version this launcher expects. Neither can stop a launch: a
// failure is one launcher-log line and the launch goes on.

#include "Engine/Engine.h"

#include "Localisation.h"
#include "Paths.h"
#include "Settings.h"
#include "Text.h"
#include "common/Files.h"

#include <optional>

namespace {

constexpr qint64 kSmallFileCap = 64 * 1024;
constexpr int kIdentifierLength = 12;

QString hashFile()
{
    return Paths::payload() + QStringLiteral("/wine-arm64.sha256");
}

QString versionFile()
{
    return Paths::arm64Runtime() + QStringLiteral("/.version");
}

QString configMarker()
{
    return Paths::prefix() + QStringLiteral("/.mtgo-config-version");
}

// The runtime build that ships: the first 12 characters of the trimmed hash
// file; none when the file cannot be read.
std::optional<QString> shippedRuntime()
{
    const std::optional<QString> hash = text::readUtf8File(hashFile(), kSmallFileCap);
    if (!hash)
        return std::nullopt;
    return text::firstCharacters(hash->trimmed(), kIdentifierLength);
}

// The runtime build installed, trimmed; none without a readable file.
std::optional<QString> installedRuntime()
{
    const std::optional<QString> version = text::readUtf8File(versionFile(), kSmallFileCap);
    if (!version)
        return std::nullopt;
    return version->trimmed();
}

} // namespace

bool Engine::runtimeIsCurrent() const
{
    const std::optional<QString> shipped = shippedRuntime();
    if (!shipped || shipped->isEmpty())
        return false;
    const std::optional<QString> installed = installedRuntime();
    return installed && *installed == *shipped;
}

QCoro::Task<> Engine::upgradeRuntimeIfNeeded()
{
    if (m_settings.engine() != WineEngine::arm64)
        co_return;
    const std::optional<QString> shipped = shippedRuntime();
    if (!shipped || shipped->isEmpty())
        co_return;
    const std::optional<QString> installed = installedRuntime();
    if (installed && *installed == *shipped)
        co_return;

    setStepText(L(QStringLiteral("Updating Wine…")));
    const QStringList args{Paths::payload() + QStringLiteral("/install-arm64.sh")};
    Shell::Env env;
    env[QStringLiteral("MTGO_SUPPORT")] = Paths::support();
    const QString output = co_await Shell::run(QStringLiteral("/bin/bash"), args, env);
    // The script's word for success, and the runtime it leaves behind: a
    // "DONE" without the new ".version" is no upgrade.
    const bool said = output.contains(QLatin1String("DONE")) || output.contains(QLatin1String("[100%]"));
    const std::optional<QString> now = installedRuntime();
    const bool ok = said && now && *now == *shipped;
    Shell::log(QStringLiteral("runtime upgrade ") + installed.value_or(QStringLiteral("-")) + QStringLiteral(" → ") +
               *shipped + QStringLiteral(": ") + (ok ? QStringLiteral("ok") : QStringLiteral("failed")));
}

QCoro::Task<> Engine::upgradePrefixIfNeeded()
{
    // Compared exactly: "3" with a line end is not the version. The marker
    // belongs to the prefix the script is run for.
    const QString markerPath = configMarker();
    const std::optional<QString> marker = text::readUtf8File(markerPath, kSmallFileCap);
    if (marker && *marker == configVersion)
        co_return;

    const QStringList args{Paths::payload() + QStringLiteral("/configure.sh")};
    const QString output = co_await Shell::run(QStringLiteral("/bin/bash"), args, Paths::scriptEnv());
    const QStringList lines = output.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    Shell::log(QStringLiteral("configure v3: ") + (lines.isEmpty() ? QString() : lines.last()));
    if (output.contains(QLatin1String("settings applied"))) {
        // A marker that cannot be written only means the script runs again
        // next time.
        if (!common::writeAtomically(markerPath, configVersion.toUtf8()))
            Shell::log(QStringLiteral("configure v3: the configuration marker could not be written"));
    }
}
