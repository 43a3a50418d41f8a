#include "common/VerifiedDownload.h"
#include "common/Errors.h"
#include "common/Files.h"
#include "common/Sha256.h"
#include "common/Threads.h"

#include <QCoroSignal>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <QUuid>

#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <memory>
#include <unistd.h>

namespace common {

namespace {

std::chrono::milliseconds g_idleTimeout{60000};

double systemUptime()
{
    timespec ts{};
    ::clock_gettime(CLOCK_BOOTTIME, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

struct ReplyDeleter {
    void operator()(QNetworkReply* reply) const
    {
        reply->disconnect();
        if (!reply->isFinished())
            reply->abort();
        reply->deleteLater();
    }
};

// The staging file: written while hashed, removed unless it was renamed.
class StagingFile {
public:
    explicit StagingFile(const QString& folder)
        : m_path(folder + QStringLiteral("/.download-") + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper())
    {
        m_fd = ::open(m_path.toLocal8Bit().constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (m_fd < 0)
            throw SystemError::fromErrno(errno, QStringLiteral("Could not create"), m_path);
    }
    ~StagingFile()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        if (!m_placed)
            ::unlink(m_path.toLocal8Bit().constData());
    }

    bool write(const char* data, qsizetype size) { return common::writeAll(m_fd, data, size); }

    void placeAt(const QString& destination)
    {
        int error = 0;
        if (::fsync(m_fd) != 0)
            error = errno;
        if (::close(m_fd) != 0 && !error)
            error = errno;
        m_fd = -1;
        if (!error && ::rename(m_path.toLocal8Bit().constData(), destination.toLocal8Bit().constData()) != 0)
            error = errno;
        if (error)
            throw SystemError::fromErrno(error, QStringLiteral("Could not put the download in place at"), destination);
        m_placed = true;
    }

    const QString& path() const { return m_path; }

private:
    QString m_path;
    int m_fd = -1;
    bool m_placed = false;
};

// Whether a file with the digest is at the destination (hashed off the main
// thread). Only a plain file counts: anything else there (a link, even a
// dangling one) is replaced by the download.
QCoro::Task<bool> alreadyThere(const QString& destination, const QString& sha256)
{
    struct stat st;
    if (::lstat(QFile::encodeName(destination).constData(), &st) != 0 || !S_ISREG(st.st_mode))
        co_return false;
    std::function<QString()> hashJob = [destination] { return Sha256::ofFile(destination); };
    const QString existing = co_await inThreadPool(std::move(hashJob));
    co_return existing == sha256;
}

} // namespace

DownloadProgress::DownloadProgress(TransferCallback report, Clock uptime)
    : m_report(std::move(report))
    , m_uptime(uptime ? std::move(uptime) : Clock(systemUptime))
{
}

void DownloadProgress::event(qint64 written, qint64 expected)
{
    const double now = m_uptime();
    if (now - m_lastReport >= 0.1 || written == expected) {
        m_lastReport = now;
        m_report(written, expected);
    }
}

QString VerifiedDownload::remoteName() const
{
    return url.fileName();
}

std::chrono::milliseconds VerifiedDownload::idleTimeout()
{
    return g_idleTimeout;
}

void VerifiedDownload::setIdleTimeout(std::chrono::milliseconds timeout)
{
    g_idleTimeout = timeout;
}

QNetworkAccessManager& VerifiedDownload::network()
{
    static QNetworkAccessManager* manager = [] {
        auto* m = new QNetworkAccessManager;
        m->setRedirectPolicy(QNetworkRequest::NoLessSafeRedirectPolicy);
        return m;
    }();
    return *manager;
}

QCoro::Task<> VerifiedDownload::fetch(const QString& destination, TransferCallback progress) const
{
    if (co_await alreadyThere(destination, sha256))
        co_return;

    StagingFile staging(QFileInfo(destination).path());
    std::unique_ptr<DownloadProgress> reporter;
    if (progress)
        reporter = std::make_unique<DownloadProgress>(std::move(progress));

    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    std::unique_ptr<QNetworkReply, ReplyDeleter> reply(network().get(request));
    reply->setReadBufferSize(1 << 20);

    Sha256 hash;
    std::exception_ptr failure;
    bool stalled = false;
    bool refused = false;  // an answer other than HTTP 200
    QTimer idle;
    idle.setSingleShot(true);
    idle.setInterval(g_idleTimeout);
    QObject::connect(&idle, &QTimer::timeout, reply.get(), [&] {
        stalled = true;
        reply->abort();
    });

    QByteArray buffer(1 << 20, Qt::Uninitialized);
    auto consume = [&] {
        idle.start();
        if (refused || failure)
            return;
        const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        if (status.isValid() && status.toInt() != 200) {
            refused = true;
            reply->abort();
            return;
        }
        for (;;) {
            const qint64 n = reply->read(buffer.data(), buffer.size());
            if (n <= 0)
                break;
            hash.update(buffer.constData(), n);
            if (!staging.write(buffer.constData(), n)) {
                failure = std::make_exception_ptr(SystemError::fromErrno(errno, QStringLiteral("Could not write"), staging.path()));
                reply->abort();
                return;
            }
        }
    };
    QObject::connect(reply.get(), &QNetworkReply::readyRead, reply.get(), consume);
    QObject::connect(reply.get(), &QNetworkReply::metaDataChanged, reply.get(), [&] { idle.start(); });
    QObject::connect(reply.get(), &QNetworkReply::downloadProgress, reply.get(), [&](qint64 received, qint64 total) {
        idle.start();
        if (reporter)
            reporter->event(received, total);
    });
    idle.start();

    if (!reply->isFinished())
        co_await qCoro(reply.get(), &QNetworkReply::finished);
    idle.stop();
    if (!stalled && !refused && !failure && reply->error() == QNetworkReply::NoError)
        consume();

    if (failure)
        std::rethrow_exception(failure);
    if (stalled)
        throw SystemError(QStringLiteral("The transfer of %1 stalled: nothing arrived for %2 seconds.")
                              .arg(remoteName())
                              .arg(double(g_idleTimeout.count()) / 1000.0));
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (refused || (status.isValid() && status.toInt() != 200))
        throw ApplicationError(QStringLiteral("Download failed: ") + remoteName());
    if (reply->error() != QNetworkReply::NoError)
        throw SystemError(QStringLiteral("%1 (%2)").arg(reply->errorString(), url.toString()));
    if (!status.isValid())
        throw ApplicationError(QStringLiteral("Download failed: ") + remoteName());
    if (hash.finalHex() != sha256)
        throw ApplicationError(QStringLiteral("SHA-256 mismatch for ") + remoteName() + QLatin1Char('.'));
    staging.placeAt(destination);
}

} // namespace common
