#include "FrameworkInstaller.h"
#include "Errors.h"
#include "Files.h"
#include "FrameworkConfiguration.h"
#include "NativeProcess.h"

#include <unistd.h>

namespace prefixprep {

namespace {

// A braced list inside an awaited expression trips up g++ 12, so the
// coroutines below build their argument lists first.
QString waitArgument() { return QStringLiteral("-w"); }

} // namespace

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

bool FrameworkInstaller::isPrepared() const
{
    const auto text = files::tryRead(marker(), 4096);
    if (!text || QString::fromUtf8(*text) != m_catalogue.package.sha256)
        return false;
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
    files::makeDirectories(m_cache);
    m_runtime.preparePrefix();
    const bool wasPrepared = isPrepared();
    if (!wasPrepared)
        m_progress(Progress::of(Progress::Kind::preparing));
    co_await bootstrapPrefix(bootstrapRegistry);
    if (!isPrepared())
        co_await installPayload();
    co_await wineserver(waitArgument());
    co_await m_runtime.prepareGraphics();
    FrameworkConfiguration(m_runtime.frameworkDirectory()).enableNativeSHA256();
    if (!wasPrepared)
        m_progress(Progress::of(Progress::Kind::installed));
}

QCoro::Task<> FrameworkInstaller::bootstrapPrefix(const QByteArray& registry)
{
    platform::Environment env = m_runtime.environment();
    env[QStringLiteral("WINEDLLOVERRIDES")] = QStringLiteral("mscoree,mshtml,winemenubuilder.exe=");
    const QString file = files::join(m_runtime.prefix(), QStringLiteral(".mtgo-bootstrap-") + files::newUUID() + QStringLiteral(".reg"));
    files::RemoveOnExit cleanup(file);
    files::writeAtomically(file, registry);
    const QStringList arguments{QStringLiteral("reg"), QStringLiteral("import"), file};
    co_await NativeProcess::run(m_runtime.wine(), arguments, env, m_log);
}

QCoro::Task<> FrameworkInstaller::wineserver(const QString& argument)
{
    const QStringList arguments{argument};
    co_await NativeProcess::run(m_runtime.wineserver(), arguments, m_runtime.environment(), m_log);
}

QCoro::Task<> FrameworkInstaller::installPayload()
{
    // "-k" ends with status 1 when no server runs in the prefix (the one the
    // bootstrap import started may have ended already): nothing to end.
    const QStringList kill{QStringLiteral("-k")};
    const int status = co_await NativeProcess::runForStatus(m_runtime.wineserver(), kill, m_runtime.environment(), m_log);
    if (status != 0 && status != 1)
        throw exitStatusError(m_runtime.wineserver(), status);
    co_await wineserver(waitArgument());

    const QString installer = files::join(m_cache, QStringLiteral("NDP481.exe"));
    m_progress(Progress::of(Progress::Kind::downloading));
    co_await m_catalogue.package.fetch(installer, [this](qint64 written, qint64 expected) {
        m_progress(Progress::transferring(written, expected));
    });

    // Next stage: unpack the installer, apply the component manifests,
    // install the shim libraries, import the framework registry and set the
    // activation keys, between here and the check below.

    m_runtime.validateFramework();
    files::writeAtomically(marker(), m_catalogue.package.sha256.toUtf8());
}

} // namespace prefixprep
