#include "common/VerifiedDownload.h"
#include "common/Errors.h"
#include "common/Files.h"
#include "common/Sha256.h"
#include "common/Threads.h"

#include <QCoroNetworkReply>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <memory>
#include <sys/stat.h>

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
        // Only a reply still under way is aborted: one that has failed is
        // ending by itself, and aborting it too makes Qt report a second
        // error ("Internal problem") on standard error.
        if (!reply->isFinished() && reply->error() == QNetworkReply::NoError)
            reply->abort();
        reply->deleteLater();
    }
};

// Whether a file with the digest is at the destination (hashed off the
// calling thread). Only a plain file counts: anything else there (a link,
// even a dangling one) is replaced by the download.
QCoro::Task<bool> alreadyThere(const QString& destination, const QString& sha256)
{
    struct stat st;
    if (::lstat(QFile::encodeName(destination).constData(), &st) != 0 || !S_ISREG(st.st_mode))
        co_return false;
    const auto hashJob = [destination] { return Sha256::ofFile(destination); };
    const QString existing = co_await inThreadPool(hashJob);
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
    written = std::max<qint64>(written, 0);
    expected = std::max<qint64>(expected, 0);  // -1: not known
    if (written == 0 && expected == 0)
        return;  // nothing has happened yet
    const std::pair<qint64, qint64> report(written, expected);
    if (m_last == report) {
        m_held.reset();
        return;
    }
    const double now = m_uptime();
    const bool complete = expected > 0 && written == expected;
    if (m_last && now - m_lastReport < 0.1 && !complete) {
        m_held = report;
        return;
    }
    send(report, now);
}

void DownloadProgress::flush()
{
    if (m_held)
        send(*m_held, m_uptime());
}

void DownloadProgress::send(std::pair<qint64, qint64> report, double now)
{
    m_held.reset();
    m_lastReport = now;
    m_last = report;
    m_report(report.first, report.second);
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

    StagedFile staging(destination, 0644, QStringLiteral("download"));
    if (!staging.open())
        throw SystemError::fromErrno(errno, QStringLiteral("Could not create"), destination);
    std::unique_ptr<DownloadProgress> reporter;
    if (progress)
        reporter = std::make_unique<DownloadProgress>(std::move(progress));

    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    // Qt aborts the transfer when nothing moves for this long.
    request.setTransferTimeout(int(g_idleTimeout.count()));
    std::unique_ptr<QNetworkReply, ReplyDeleter> reply(network().get(request));
    reply->setReadBufferSize(1 << 20);

    Sha256 hash;
    qint64 written = 0;
    std::exception_ptr failure;
    enum class Answer { pending, accepted, refused } answer = Answer::pending;
    bool stopped = false;  // aborted here, not by the time-out

    const auto stop = [&] {
        stopped = true;
        if (reply->error() == QNetworkReply::NoError)
            reply->abort();
    };
    // Only an HTTP 200 answer is the file; anything else is refused at once.
    // An error status (400 and up) fails the reply by itself once its body
    // has arrived (aborting it first would make Qt report two errors, with
    // a complaint on standard error); any other answer is stopped here.
    const auto judge = [&] {
        if (answer != Answer::pending)
            return;
        const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        if (!status.isValid())
            return;
        answer = status.toInt() == 200 ? Answer::accepted : Answer::refused;
        if (answer == Answer::refused && status.toInt() < 400)
            stop();
    };
    QByteArray buffer(1 << 20, Qt::Uninitialized);
    QTimer held;  // sends the report the time rule held back
    held.setSingleShot(true);
    held.setInterval(100);
    QObject::connect(&held, &QTimer::timeout, reply.get(), [&] { reporter->flush(); });
    const auto consume = [&] {
        judge();
        if (answer == Answer::refused) {
            while (reply->skip(buffer.size()) > 0) {
            }
            return;
        }
        if (answer != Answer::accepted || failure)
            return;
        try {
            for (;;) {
                const qint64 n = reply->read(buffer.data(), buffer.size());
                if (n <= 0)
                    break;
                hash.update(buffer.constData(), n);
                if (!staging.write(buffer.constData(), n))
                    throw SystemError::fromErrno(errno, QStringLiteral("Could not write"), destination);
                written += n;
            }
            // Progress is what has been written (Qt's own progress signal
            // holds back the last event before a pause). A size is known only
            // when the answer states it.
            if (reporter) {
                const QVariant size = reply->header(QNetworkRequest::ContentLengthHeader);
                reporter->event(written, size.isValid() ? size.toLongLong() : -1);
                if (reporter->holding() && !held.isActive())
                    held.start();
            }
        } catch (...) {
            failure = std::current_exception();
            stop();
        }
    };
    QObject::connect(reply.get(), &QNetworkReply::metaDataChanged, reply.get(), judge);
    QObject::connect(reply.get(), &QNetworkReply::readyRead, reply.get(), consume);

    co_await reply.get();
    const QNetworkReply::NetworkError error = reply->error();
    if (error == QNetworkReply::NoError)
        consume();

    if (failure)
        std::rethrow_exception(failure);
    if (answer == Answer::refused)
        throw ApplicationError(QStringLiteral("Download failed: ") + remoteName());
    if ((error == QNetworkReply::OperationCanceledError && !stopped) || error == QNetworkReply::TimeoutError)
        throw SystemError(QStringLiteral("The transfer of %1 stalled: nothing arrived for %2 seconds.")
                              .arg(remoteName())
                              .arg(double(g_idleTimeout.count()) / 1000.0));
    if (error != QNetworkReply::NoError)
        throw SystemError(QStringLiteral("%1 (%2)").arg(reply->errorString(), url.toString()));
    if (answer != Answer::accepted)
        throw ApplicationError(QStringLiteral("Download failed: ") + remoteName());
    // A transfer that did not state its size ends with the size known.
    held.stop();
    if (reporter)
        reporter->event(written, written);
    if (hash.finalHex() != sha256)
        throw ApplicationError(QStringLiteral("SHA-256 mismatch for ") + remoteName() + QLatin1Char('.'));
    if (!staging.replace())
        throw SystemError::fromErrno(errno, QStringLiteral("Could not put the download in place at"), destination);
}

} // namespace common
