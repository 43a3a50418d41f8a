#pragma once
// Brings a Wine prefix to the state the game needs: the .NET Framework 4.8.1
// of the runtime's architecture, its activation registry, machine.config and
// native images, without ever running Microsoft's installer. The offline
// installer is downloaded (and kept in the cache), the update package of the
// architecture is unpacked from it with the runtime's 7zz, its component
// manifests are applied by FrameworkComponents, the CLR shim libraries come
// from the cache (fetched when missing), and the registry goes in through
// Wine's own reg and winecfg. The marker ".mtgo-framework.sha256", holding
// the installer's digest, is written last; a prepared prefix only goes
// through the cheap, repeatable steps again.
//
// Everything runs in one coroutine on the main thread; the component
// manifests are applied on a worker thread whose reports come back to the
// main thread, so every report reaches the callback in order.

#include "prefixprep/Downloads.h"
#include "prefixprep/Files.h"
#include "prefixprep/Progress.h"
#include "prefixprep/WineRuntime.h"

#include <QByteArray>
#include <QCoroTask>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace prefixprep {

class FrameworkInstaller {
public:
    using Progress = prefixprep::Progress;
    using ProgressCallback = std::function<void(const Progress&)>;

    FrameworkInstaller(WineRuntime runtime, QString cache, QString log, ProgressCallback progress,
                       const DownloadCatalogue& catalogue = DownloadCatalogue::builtIn());

    QCoro::Task<> installIfNeeded(const QByteArray& bootstrapRegistry);

    // ".mtgo-framework.sha256" in the prefix.
    QString marker() const;
    // ".mtgo-native-images.sha256" in the prefix.
    QString nativeImagesMarker() const;
    bool isPrepared() const;

    // The update package (CAB file) of the architecture inside the installer.
    static QString updatePackageName(RuntimeArchitecture architecture);
    // The InstallRoot value names the activation registry sets.
    static QStringList installRootNames(RuntimeArchitecture architecture);
    // The assembly an output line of the native image generator names, if
    // any ("Compiling assembly ..." or "Installed native image for assembly
    // ...", optionally after a "12>" worker prefix).
    static std::optional<QString> assemblyName(const QString& line);

    static inline const QString optimizationFailedText =
        QStringLiteral("Native-image compilation failed; MTGO will use JIT compilation.");

private:
    QCoro::Task<> bootstrapPrefix(const QByteArray& registry);
    QCoro::Task<> installPayload();
    QCoro::Task<QString> unpack(const QString& installer, const QString& workFolder);
    QCoro::Task<> configureActivation(const QString& registryFile);
    // Copies the shim libraries into system32, noting them on `written`.
    QCoro::Task<> installActivationLibraries(const QString& driveC, files::FlushList& written);
    QCoro::Task<> prepareNativeImagesIfNeeded();
    // wine with the runtime's environment and the session log.
    QCoro::Task<> wine(const QStringList& arguments);
    QCoro::Task<> wineserver(const QString& argument);
    // Whether the marker file holds the installer's digest exactly (no
    // trimming); an unreadable marker does not.
    bool markerHoldsDigest(const QString& path) const;
    // A transfer report callback that passes each report on as progress.
    std::function<void(qint64, qint64)> transferReports();
    void report(Progress::Kind kind) { m_progress(Progress::of(kind)); }

    WineRuntime m_runtime;
    QString m_cache;
    QString m_log;
    ProgressCallback m_progress;
    const DownloadCatalogue& m_catalogue;
};

} // namespace prefixprep
