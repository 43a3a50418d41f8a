#include "prefixprep/FrameworkInstaller.h"
#include "prefixprep/Errors.h"
#include "prefixprep/Files.h"
#include "prefixprep/FrameworkComponents.h"
#include "prefixprep/FrameworkConfiguration.h"
#include "prefixprep/NativeProcess.h"
#include "common/Threads.h"

#include <QCoreApplication>

namespace prefixprep {

namespace {

// Passes calls from a worker thread on to the main thread (where it is made)
// without making the worker wait for each. They run in the order they were
// queued; deliver() runs those still waiting at once, and so does the end
// of the queue, so that none of them comes after the step it belongs to.
class MainThreadQueue {
public:
    MainThreadQueue() = default;
    ~MainThreadQueue() { deliver(); }
    MainThreadQueue(const MainThreadQueue&) = delete;
    MainThreadQueue& operator=(const MainThreadQueue&) = delete;

    // Safe on any thread.
    void queue(std::function<void()> function)
    {
        QMetaObject::invokeMethod(&m_receiver, std::move(function), Qt::QueuedConnection);
    }
    // On the main thread.
    void deliver() { QCoreApplication::sendPostedEvents(&m_receiver, QEvent::MetaCall); }

private:
    QObject m_receiver;
};

} // namespace

// g++ 12 miscompiles a braced list or a lambda temporary inside an awaited
// expression, so the coroutines below build their argument lists and
// callbacks before each co_await.

FrameworkInstaller::FrameworkInstaller(WineRuntime runtime, QString cache, QString log, ProgressCallback progress,
                                       const DownloadCatalogue& catalogue)
    : m_runtime(std::move(runtime))
    , m_cache(std::move(cache))
    , m_log(std::move(log))
    , m_progress(std::move(progress))
    , m_catalogue(catalogue)
{
}

QString FrameworkInstaller::marker() const
{
    return files::join(m_runtime.prefix(), QStringLiteral(".mtgo-framework.sha256"));
}

QString FrameworkInstaller::nativeImagesMarker() const
{
    return files::join(m_runtime.prefix(), QStringLiteral(".mtgo-native-images.sha256"));
}

QString FrameworkInstaller::updatePackageName(RuntimeArchitecture architecture)
{
    return architecture == RuntimeArchitecture::arm64 ? QStringLiteral("xarm64-Windows10.0-KB5011048-arm64.cab")
                                                      : QStringLiteral("x64-Windows10.0-KB5011048-x64.cab");
}

QStringList FrameworkInstaller::installRootNames(RuntimeArchitecture architecture)
{
    if (architecture == RuntimeArchitecture::arm64)
        return {QStringLiteral("InstallRoot"), QStringLiteral("InstallRootArm64")};
    return {QStringLiteral("InstallRoot")};
}

bool FrameworkInstaller::markerHoldsDigest(const QString& path) const
{
    const auto text = files::tryRead(path, 4096);
    return text && QString::fromUtf8(*text) == m_catalogue.package.sha256;
}

bool FrameworkInstaller::isPrepared() const
{
    if (!markerHoldsDigest(marker()))
        return false;
    // The type library sits in the 64-bit x86 folder on both architectures.
    if (!files::exists(m_runtime.prefix() + QStringLiteral("/drive_c/windows/Microsoft.NET/Framework64/v4.0.30319/mscoree.tlb")))
        return false;
    try {
        m_runtime.validateFramework();
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

QCoro::Task<> FrameworkInstaller::installIfNeeded(const QByteArray& bootstrapRegistry)
{
    // An installation this build could not finish is refused before
    // anything is fetched or changed.
    if (!isPrepared())
        m_catalogue.requireActivationDigests(m_runtime.architecture());
    files::makeDirectories(m_cache);
    m_runtime.preparePrefix();
    const bool wasPrepared = isPrepared();
    if (!wasPrepared)
        report(Progress::Kind::preparing);
    co_await bootstrapPrefix(bootstrapRegistry);
    if (!isPrepared())
        co_await installPayload();
    const QString wait = QStringLiteral("-w");
    co_await wineserver(wait);
    co_await m_runtime.prepareGraphics();
    FrameworkConfiguration(m_runtime.frameworkDirectory()).enableNativeSHA256();
    if (!wasPrepared)
        report(Progress::Kind::installed);
    co_await prepareNativeImagesIfNeeded();
}

QCoro::Task<> FrameworkInstaller::bootstrapPrefix(const QByteArray& registry)
{
    platform::Environment env = m_runtime.environment();
    env[QStringLiteral("WINEDLLOVERRIDES")] = QStringLiteral("mscoree,mshtml,winemenubuilder.exe=");
    const QString file = files::join(m_runtime.prefix(), QStringLiteral(".mtgo-bootstrap-") + files::newUUID() + QStringLiteral(".reg"));
    files::RemoveOnExit cleanup(file);
    files::writeAtomically(file, registry);
    const QStringList arguments{QStringLiteral("reg"), QStringLiteral("import"), file};
    const std::optional<platform::Environment> environment = std::move(env);
    co_await NativeProcess::run(m_runtime.wine(), arguments, environment, m_log);
}

QCoro::Task<> FrameworkInstaller::wine(const QStringList& arguments)
{
    const std::optional<platform::Environment> environment = m_runtime.environment();
    co_await NativeProcess::run(m_runtime.wine(), arguments, environment, m_log);
}

QCoro::Task<> FrameworkInstaller::wineserver(const QString& argument)
{
    const QStringList arguments{argument};
    const std::optional<platform::Environment> environment = m_runtime.environment();
    co_await NativeProcess::run(m_runtime.wineserver(), arguments, environment, m_log);
}

std::function<void(qint64, qint64)> FrameworkInstaller::transferReports()
{
    return [this](qint64 written, qint64 expected) { m_progress(Progress::transferring(written, expected)); };
}

QCoro::Task<> FrameworkInstaller::installPayload()
{
    m_catalogue.requireActivationDigests(m_runtime.architecture());
    // "-k" ends with status 1 when no server runs in the prefix (the one the
    // bootstrap import started may have ended already): nothing to end.
    const QStringList kill{QStringLiteral("-k")};
    const std::optional<platform::Environment> environment = m_runtime.environment();
    const int status = co_await NativeProcess::runForStatus(m_runtime.wineserver(), kill, environment, m_log);
    if (status != 0 && status != 1)
        throw exitStatusError(m_runtime.wineserver(), status);
    const QString wait = QStringLiteral("-w");
    co_await wineserver(wait);

    const QString installer = files::join(m_cache, QStringLiteral("NDP481.exe"));
    report(Progress::Kind::downloading);
    const TransferCallback transfer = transferReports();
    co_await m_catalogue.package.fetch(installer, transfer);

    // The work folder goes with everything in it on every way out.
    const QString work = files::join(m_cache, QStringLiteral("framework-") + files::newUUID());
    files::makeDirectories(work);
    files::RemoveTreeOnExit removeWork(work);

    const QString components = co_await unpack(installer, work);
    const QString driveC = files::join(m_runtime.prefix(), QStringLiteral("drive_c"));
    if (!files::isDirectory(driveC))
        throw ApplicationError(QStringLiteral("Wine did not initialize the prefix."));

    report(Progress::Kind::installing);
    // The manifests are applied on Qt's thread pool; its reports are queued
    // to the main thread in order (the worker does not wait for each) and
    // all passed on before the installation goes on. The work folder goes
    // afterwards, so its files are moved into place rather than copied.
    // What lands in drive C is noted, to be flushed before the marker.
    files::FlushList written;
    MainThreadQueue reports;
    const FrameworkComponents package(components, driveC, m_runtime.architecture(), FrameworkComponents::Sources::move);
    const FrameworkComponents::ProgressCallback counted = [this, queue = &reports](qint64 done, qint64 total) {
        queue->queue([this, done, total] { m_progress(Progress::components(done, total)); });
    };
    files::FlushList* const list = &written;
    const std::function<WineRegistry()> apply = [package, counted, list] { return package.install(counted, list); };
    const WineRegistry registry = co_await common::inThreadPool(apply);
    reports.deliver();
    // The unpacked package is spent: it goes on other threads while the
    // installation goes on (removing is slow on some disks).
    removeWork.removeEarly(components);
    removeWork.removeEarly(files::join(work, updatePackageName(m_runtime.architecture())));

    co_await installActivationLibraries(driveC, written);
    written.startFlush();
    const QString registryFile = files::join(work, QStringLiteral("framework.reg"));
    files::writeAtomically(registryFile, registry.data());

    report(Progress::Kind::configuring);
    co_await configureActivation(registryFile);
    m_runtime.validateFramework();
    // The files were put in place without a flush each: they (and the
    // folders that name them) are flushed together, while the activation
    // runs, and the marker waits until they are on disk.
    written.flush();
    files::writeAtomically(marker(), m_catalogue.package.sha256.toUtf8());
}

QCoro::Task<QString> FrameworkInstaller::unpack(const QString& installer, const QString& workFolder)
{
    report(Progress::Kind::unpacking);
    const QString packageName = updatePackageName(m_runtime.architecture());
    const QString components = files::join(workFolder, QStringLiteral("components"));
    const std::optional<platform::Environment> inherited;
    const QStringList extractPackage{QStringLiteral("e"), QStringLiteral("-y"), QStringLiteral("-o") + workFolder, installer, packageName};
    co_await NativeProcess::run(m_runtime.archiver(), extractPackage, inherited, m_log);
    const QStringList extractComponents{QStringLiteral("x"), QStringLiteral("-y"), QStringLiteral("-o") + components,
                                        files::join(workFolder, packageName)};
    co_await NativeProcess::run(m_runtime.archiver(), extractComponents, inherited, m_log);
    co_return components;
}

QCoro::Task<> FrameworkInstaller::configureActivation(const QString& registryFile)
{
    const QStringList import{QStringLiteral("reg"), QStringLiteral("import"), registryFile};
    co_await wine(import);

    const RuntimeArchitecture architecture = m_runtime.architecture();
    const QString installRoot = QStringLiteral("C:\\windows\\Microsoft.NET\\") + architecture.frameworkFolder() + QLatin1Char('\\');
    for (const QString& name : installRootNames(architecture)) {
        const QStringList add{QStringLiteral("reg"), QStringLiteral("add"), QStringLiteral("HKLM\\Software\\Microsoft\\.NETFramework"),
                              QStringLiteral("/v"), name, QStringLiteral("/t"), QStringLiteral("REG_SZ"), QStringLiteral("/d"),
                              installRoot, QStringLiteral("/f")};
        co_await wine(add);
    }
    for (const ActivationLibrary& library : m_catalogue.activationLibraries(architecture)) {
        const QStringList add{QStringLiteral("reg"), QStringLiteral("add"), QStringLiteral("HKCU\\Software\\Wine\\DllOverrides"),
                              QStringLiteral("/v"), library.name.chopped(4), QStringLiteral("/t"), QStringLiteral("REG_SZ"),
                              QStringLiteral("/d"), QStringLiteral("native"), QStringLiteral("/f")};
        co_await wine(add);
    }
    const QStringList version{QStringLiteral("winecfg"), QStringLiteral("-v"), QStringLiteral("win11")};
    co_await wine(version);
}

QCoro::Task<> FrameworkInstaller::installActivationLibraries(const QString& driveC, files::FlushList& written)
{
    const QString system = driveC + QStringLiteral("/windows/system32");
    const QString cacheFolder = files::join(m_cache, m_runtime.architecture().rawValue());
    files::makeDirectories(cacheFolder);
    for (const ActivationLibrary& library : m_catalogue.activationLibraries(m_runtime.architecture())) {
        const QString cached = files::join(cacheFolder, library.name);
        report(Progress::Kind::downloading);
        const TransferCallback transfer = transferReports();
        co_await library.download.fetch(cached, transfer);
        const QString target = files::join(system, library.name);
        if (files::exists(target))
            files::removeFile(target);
        files::copyFile(cached, target, files::Sync::no);
        written.addFile(target);
    }
}

} // namespace prefixprep
