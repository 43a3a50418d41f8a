#pragma once
// Brings a Wine prefix to the state the game needs. This first stage runs
// the steps around the framework payload: the cache folder, the desktop, the
// check whether the prefix is prepared, the bootstrap registry import, the
// installer download, the framework check and marker, the wait for the Wine
// server, the DXVK library and machine.config. Unpacking the installer,
// applying its component manifests, the shim libraries, the activation
// registry and native images come in the next stage (see installPayload).

#include "Downloads.h"
#include "Progress.h"
#include "WineRuntime.h"

#include <QByteArray>
#include <QCoroTask>
#include <QString>

#include <functional>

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
    bool isPrepared() const;

private:
    QCoro::Task<> bootstrapPrefix(const QByteArray& registry);
    QCoro::Task<> installPayload();
    QCoro::Task<> wineserver(const QString& argument);

    WineRuntime m_runtime;
    QString m_cache;
    QString m_log;
    ProgressCallback m_progress;
    const DownloadCatalogue& m_catalogue;
};

} // namespace prefixprep
