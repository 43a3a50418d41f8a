// The install pipeline: forced check, download, digest check, staging and
// the relaunch script.

#include "Updates/Updater.h"

#include "Analytics.h"
#include "App/AppDelegate.h"
#include "Brand.h"
#include "Engine/Engine.h"
#include "Localisation.h"
#include "Text.h"

#include "common/Errors.h"
#include "common/Files.h"
#include "common/Sha256.h"
#include "common/Threads.h"
#include "common/Transfer.h"
#include "platform/ChildProcess.h"
#include "platform/FileTree.h"
#include "platform/TlsTrust.h"
#include "platform/Tools.h"
#include "platform/Workspace.h"

#include <QCoreApplication>
#include <QCoroFuture>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QFuture>
#include <QNetworkAccessManager>
#include <QPointer>
#include <QPromise>
#include <QThread>
#include <QUuid>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::chrono::milliseconds g_idleLimit = std::chrono::seconds(60);
std::chrono::milliseconds g_totalLimit = std::chrono::seconds(3600);

constexpr int kReasonLength = 80;

QString downloadFailedText()
{
    return L(QStringLiteral("The download failed. Try again later."));
}

QString checkFailedText()
{
    return L(QStringLiteral("The downloaded update didn't pass the check and was deleted."));
}

QString openFailedText()
{
    return L(QStringLiteral("Couldn't open the downloaded update."));
}

QString wrongVersionText()
{
    return L(QStringLiteral("The downloaded update isn't the expected version."));
}

QString copyFailedText()
{
    return L(QStringLiteral("Couldn't copy the update. Check free disk space."));
}

// A new folder of our own in the temporary folder: made exclusively (an
// existing one is never reused) and readable by us alone.
QString makeWorkingFolder()
{
    const QString temp = QDir::tempPath();
    QDir().mkpath(temp);
    const QString path = temp + QStringLiteral("/corvelle-update-") +
                         QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    if (::mkdir(QFile::encodeName(path).constData(), 0700) != 0)
        throw common::SystemError::fromErrno(errno, QStringLiteral("Could not create"), path);
    return path;
}

// The pipeline's failure as the user sees it and as the usage event names
// it: an UpdateError's text, or a system error's own description (the
// reason then carries the errno's name and number).
struct Failure {
    QString message;
    QString reason;
};

Failure describe(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const Updater::UpdateError& e) {
        return {e.text, QStringLiteral("UpdateError(text: \"%1\")").arg(e.text)};
    } catch (const common::SystemError& e) {
        const char* name = e.errorNumber() ? ::strerrorname_np(e.errorNumber()) : nullptr;
        const QString code = name ? QStringLiteral("%1 %2: ").arg(QLatin1String(name)).arg(e.errorNumber()) : QString();
        return {e.description(), QStringLiteral("SystemError(%1%2)").arg(code, e.description())};
    } catch (const common::ApplicationError& e) {
        return {e.message(), QStringLiteral("ApplicationError(%1)").arg(e.message())};
    } catch (const std::exception& e) {
        const QString text = QString::fromLocal8Bit(e.what());
        return {text, text};
    }
}

// How a transfer ended (a task cannot carry a bare exception_ptr).
struct Received {
    std::exception_ptr failure;
};

// The release's image, received on this thread (which runs its own event
// loop) through a network session of its own, into a ".part" file that
// takes the destination's name once complete. Progress goes to report.
QCoro::Task<Received> receive(QNetworkAccessManager& network, QUrl url, QString destination, qint64 expected,
                                        std::function<void(double)> report)
{
    std::exception_ptr failure;
    try {
        common::StagedFile part(destination, 0600, QStringLiteral("part"));
        if (!part.open())
            throw common::SystemError::fromErrno(errno, QStringLiteral("Could not create"), destination);
        const common::TransferSink sink = [&part, &destination](const char* data, qint64 size) {
            if (!part.write(data, size))
                throw common::SystemError::fromErrno(errno, QStringLiteral("Could not write"), destination);
        };
        // Against the announced length, or the release's size when the
        // server announces none; never past 1.
        const common::TransferCallback progress = [expected, report](qint64 written, qint64 announced) {
            const qint64 total = announced > 0 ? announced : expected;
            if (total >= 1)
                report(std::min(double(written) / double(total), 1.0));
        };
        common::TransferOptions options;
        options.network = &network;
        options.maxBytes = expected;
        options.idleTimeout = g_idleLimit;
        options.totalTimeout = g_totalLimit;
        options.tls = platform::tlsConfiguration();
        co_await common::transfer(url, sink, progress, options);
        if (!part.replace())
            throw common::SystemError::fromErrno(errno, QStringLiteral("Could not put the download in place at"), destination);
    } catch (...) {
        failure = std::current_exception();
    }
    co_return Received{failure};
}

// Runs receive() to its end on the calling (worker) thread.
std::exception_ptr receiveHere(QUrl url, QString destination, qint64 expected, std::function<void(double)> report)
{
    QEventLoop loop;
    QNetworkAccessManager network;
    network.setRedirectPolicy(QNetworkRequest::NoLessSafeRedirectPolicy);
    std::exception_ptr failure;
    bool done = false;
    QCoro::connect(receive(network, url, destination, expected, std::move(report)), &loop,
                   [&](const Received& result) {
                       failure = result.failure;
                       done = true;
                       loop.quit();
                   });
    if (!done)
        loop.exec();
    return failure;
}

} // namespace

void Updater::setDownloadLimits(std::chrono::milliseconds idle, std::chrono::milliseconds total)
{
    g_idleLimit = idle;
    g_totalLimit = total;
}

QString Updater::stagedBundlePath(const QString& bundle)
{
    return QFileInfo(bundle).path() + QStringLiteral("/.Corvelle-update.app");
}

QString Updater::oldBundlePath(const QString& bundle)
{
    return bundle + QStringLiteral(".old");
}

bool Updater::canInstall() const
{
    const QString bundle = Brand::bundlePath();
    if (bundle.isEmpty() || QFileInfo(bundle).suffix() != QLatin1String("app"))
        return false;
    // The folder's writability as the kernel answers it: a read-only mount
    // fails too.
    if (::access(QFile::encodeName(QFileInfo(bundle).path()).constData(), W_OK) != 0)
        return false;
    return !bundle.contains(QLatin1String("/AppTranslocation/")) && !bundle.startsWith(QLatin1String("/Volumes/"));
}

void Updater::install()
{
    if (!m_available)
        return;
    if (m_state.kind == State::Kind::downloading || m_state.kind == State::Kind::installing)
        return;
    setState({State::Kind::downloading, 0, {}});
    runInstall();   // a task that runs on by itself
}

QCoro::Task<> Updater::runInstall()
{
    QPointer<Updater> self(this);
    co_await check(true);
    if (!self)
        co_return;
    if (!m_available) {
        setState({});
        co_return;
    }
    const Release release = *m_available;
    if (!canInstall()) {
        setState({});
        platform::openURL(release.url);
        co_return;
    }
    Analytics::shared().track(QStringLiteral("update_started"), {{QStringLiteral("version"), release.version}});

    std::exception_ptr failure;
    try {
        const QString image = co_await download(release);
        if (!self)
            co_return;
        setState({State::Kind::installing, 0, {}});
        const auto stageJob = [image, release] { return stage(image, release); };
        const QString staged = co_await common::inThreadPool(stageJob);
        if (!self)
            co_return;
        relaunch(staged, release.version);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure || !self)
        co_return;
    const Failure f = describe(failure);
    setState({State::Kind::failed, 0, f.message});
    Analytics::shared().track(QStringLiteral("update_failed"),
                              {{QStringLiteral("version"), release.version},
                               {QStringLiteral("reason"), text::firstCharacters(Engine::anonymousError(f.reason), kReasonLength)}});
}

QCoro::Task<QString> Updater::download(Release release)
{
    const QString work = makeWorkingFolder();
    const QString image = work + QStringLiteral("/Corvelle.dmg");
    std::exception_ptr failure;
    try {
        co_await fetchImage(release.url, image, release.size);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        common::removePath(work);
        try {
            std::rethrow_exception(failure);
        } catch (const common::OversizeError&) {
            // More than the feed's size arrived or was announced.
            throw UpdateError(checkFailedText());
        } catch (...) {
            throw UpdateError(downloadFailedText());
        }
    }
    bool ok = false;
    try {
        const auto digestJob = [image, release] { return matches(image, release.sha256, release.size); };
        ok = co_await common::inThreadPool(digestJob);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure || !ok) {
        common::removePath(work);
        if (failure)
            std::rethrow_exception(failure);
        throw UpdateError(checkFailedText());
    }
    co_return image;
}

QCoro::Task<> Updater::fetchImage(QUrl url, QString destination, qint64 expected)
{
    // Progress hops to the main thread; the time rule of the transfer's
    // reports keeps it to ten hops a second.
    QPointer<Updater> self(this);
    std::function<void(double)> report = [self](double progress) {
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self, progress] {
                if (self)
                    self->progressed(progress);
            },
            Qt::QueuedConnection);
    };
    auto promise = std::make_shared<QPromise<Received>>();
    QFuture<Received> done = promise->future();
    std::unique_ptr<QThread> thread(QThread::create([promise, url, destination, expected, report] {
        promise->start();
        promise->addResult(Received{receiveHere(url, destination, expected, report)});
        promise->finish();
    }));
    thread->setObjectName(QStringLiteral("update download"));
    thread->start();
    const Received received = co_await done;
    thread->wait();
    if (received.failure)
        std::rethrow_exception(received.failure);
}

void Updater::progressed(double progress)
{
    if (m_state.kind == State::Kind::downloading)
        setState({State::Kind::downloading, std::min(progress, 1.0), {}});
}

bool Updater::matches(const QString& file, const QString& sha256, qint64 size)
{
    // A file of another size is not hashed at all.
    struct stat st;
    if (::stat(QFile::encodeName(file).constData(), &st) == 0 && st.st_size != size)
        return false;
    qint64 count = 0;
    const QString digest = common::Sha256::ofFile(file, &count, kDigestChunk);
    return count == size && digest == sha256;
}

int Updater::run(const QString& program, const QStringList& arguments)
{
    platform::SpawnOptions spawn;
    spawn.program = program;
    spawn.arguments = arguments;
    const auto child = platform::ChildProcess::start(spawn);
    if (!child->started())
        return -1;
    const int status = child->waitBlocking();
    return child->endedBySignal() ? 128 + status : status;
}

namespace {

// The first top-level entry whose extension is "app", by name (the order
// of a folder's listing means nothing here).
QString firstBundle(const QString& folder)
{
    const QStringList names = QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                                                     QDir::Name);
    for (const QString& name : names) {
        if (QFileInfo(name).suffix() == QLatin1String("app"))
            return folder + QLatin1Char('/') + name;
    }
    return {};
}

} // namespace

QString Updater::stage(const QString& image, const Release& release)
{
    // Whatever happens, the working folder (with the image and what was
    // unpacked from it) goes when staging ends.
    const QString work = QFileInfo(image).path();
    const common::RemoveTreeOnExit removeWork(work);

    const QString mount = work + QStringLiteral("/mnt");
    if (::mkdir(QFile::encodeName(mount).constData(), 0700) != 0)
        throw common::SystemError::fromErrno(errno, QStringLiteral("Could not create"), mount);
    // -snld20 keeps a link whose target runs through another link
    // ("Versions/Current/..."); without it 7zz writes an empty file instead.
    if (run(platform::toolPath(QStringLiteral("/usr/bin/7zz")),
            {QStringLiteral("x"), QStringLiteral("-snld20"), QStringLiteral("-y"), QStringLiteral("-o") + mount, image}) != 0)
        throw UpdateError(openFailedText());

    const QString found = firstBundle(mount);
    if (found.isEmpty())
        throw UpdateError(wrongVersionText());
    // The bundle must be whole in itself: a link in it that is absolute
    // (7zz even rewrites those into this working folder, which goes) or
    // climbs out of it would make the installed launcher reach elsewhere.
    // Nothing is read from it before this holds.
    if (platform::linkLeaving(found))
        throw UpdateError(openFailedText());
    const auto info = Brand::readInfoStrings(found + QStringLiteral("/Contents/Info.plist"));
    const QString identifier = QStringLiteral("CFBundleIdentifier");
    const QString version = QStringLiteral("CFBundleShortVersionString");
    if (!info || !info->contains(identifier) || info->value(identifier) != Brand::bundleIdentifier() ||
        !info->contains(version) || info->value(version) != release.version)
        throw UpdateError(wrongVersionText());

    // Whatever stands at the staged path goes, a link without its target;
    // the copy never lands inside a leftover.
    const QString staged = stagedBundlePath(Brand::bundlePath());
    if (!common::removePath(staged))
        throw UpdateError(copyFailedText());
    if (run(platform::toolPath(QStringLiteral("/bin/cp")), {QStringLiteral("-a"), QStringLiteral("-T"), found, staged}) != 0)
        throw UpdateError(copyFailedText());
    // No quarantine mark exists here to clear from the copy.
    return staged;
}

QString Updater::relaunchScript()
{
    return QStringLiteral(
        "while kill -0 \"$5\" 2>/dev/null; do sleep 0.2; done\n"
        "rm -rf \"$3\"\n"
        "mv -T \"$1\" \"$3\" && mv -T \"$2\" \"$1\" && rm -rf \"$3\" || { [ -d \"$1\" ] || mv -T \"$3\" \"$1\"; }\n"
        "setsid -f \"$1/Contents/MacOS/$4\" </dev/null >/dev/null 2>&1\n");
}

void Updater::relaunch(const QString& staged, const QString& version)
{
    const QString bundle = Brand::bundlePath();
    platform::SpawnOptions spawn;
    spawn.program = platform::toolPath(QStringLiteral("/bin/bash"));
    spawn.arguments = {QStringLiteral("-c"), relaunchScript(), QStringLiteral("corvelle-update"), bundle, staged,
                       oldBundlePath(bundle), QFileInfo(QCoreApplication::applicationFilePath()).fileName(),
                       QString::number(::getpid())};
    // Its own session: it outlives the launcher and no terminal signal
    // aimed at the launcher reaches it. Not waited for.
    spawn.newSession = true;
    const auto script = platform::ChildProcess::start(spawn);
    if (!script->started())
        throw common::SystemError::fromErrno(script->errorNumber(), QStringLiteral("Could not start"), spawn.program);
    Analytics::shared().track(QStringLiteral("update_installed"), {{QStringLiteral("version"), version}});
    [](QPointer<Updater> self) -> QCoro::Task<> {
        co_await Analytics::shared().flush();
        if (!self)
            co_return;
        if (AppDelegate* delegate = AppDelegate::current())
            delegate->requestQuit();
    }(this);
}
