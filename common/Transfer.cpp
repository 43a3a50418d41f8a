#include "common/Transfer.h"
#include "common/VerifiedDownload.h"

#include <QCoroNetworkReply>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <memory>

namespace common {

namespace {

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

// The body is read in pieces of at most this size; Qt buffers no more than
// this either before it stops reading the socket.
constexpr qint64 kReadBuffer = 1 << 20;
// The body of a refused answer (an error page) is read and dropped up to
// this size; a longer one is cut off.
constexpr qint64 kRefusedBodyCap = 64 * 1024;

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

int DownloadProgress::flush()
{
    if (!m_held)
        return 0;
    const double now = m_uptime();
    // A microsecond's leeway for the sums of floating-point seconds.
    const double left = 0.1 - (now - m_lastReport);
    if (left > 1e-6)
        return std::max(1, int(std::ceil(left * 1000 - 1e-3)));
    send(*m_held, now);
    return 0;
}

void DownloadProgress::send(std::pair<qint64, qint64> report, double now)
{
    m_held.reset();
    m_lastReport = now;
    m_last = report;
    m_report(report.first, report.second);
}

QCoro::Task<qint64> transfer(QUrl url, TransferSink sink, TransferCallback progress, TransferOptions options)
{
    const QString name = url.fileName();
    const std::chrono::milliseconds idle =
        options.idleTimeout.count() > 0 ? options.idleTimeout : VerifiedDownload::idleTimeout();
    QNetworkAccessManager& network = options.network ? *options.network : VerifiedDownload::network();
    std::unique_ptr<DownloadProgress> reporter;
    if (progress)
        reporter = std::make_unique<DownloadProgress>(std::move(progress));

    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    // Qt aborts the transfer when nothing moves for this long.
    request.setTransferTimeout(int(idle.count()));
    if (options.tls)
        request.setSslConfiguration(*options.tls);
    if (!options.userAgent.isEmpty())
        request.setHeader(QNetworkRequest::UserAgentHeader, options.userAgent);
    std::unique_ptr<QNetworkReply, ReplyDeleter> reply(network.get(request));
    reply->setReadBufferSize(kReadBuffer);

    qint64 written = 0;
    qint64 dropped = 0;   // body bytes of a refused answer
    std::exception_ptr failure;
    enum class Answer { pending, accepted, refused } answer = Answer::pending;
    bool stopped = false;   // aborted here, not by the idle time-out
    bool overtime = false;  // aborted by the overall limit

    const auto stop = [&] {
        stopped = true;
        if (reply->error() == QNetworkReply::NoError)
            reply->abort();
    };
    // Only an HTTP 200 answer (after the redirects the session follows) is
    // the file; anything else is refused at once.
    // An error status (400 and up) fails the reply by itself once its body
    // has arrived (aborting it first would make Qt report two errors, with
    // a complaint on standard error); any other answer is stopped here. An
    // accepted answer that announces more than the caller allows is stopped
    // before its body is read.
    const auto judge = [&] {
        if (answer != Answer::pending)
            return;
        const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        if (!status.isValid())
            return;
        // A redirect the session follows is not the answer; one it does not
        // follow ends the reply with an error, or as the last answer.
        const int code = status.toInt();
        if (code >= 300 && code < 400 && reply->hasRawHeader("Location")
            && network.redirectPolicy() != QNetworkRequest::ManualRedirectPolicy)
            return;
        answer = status.toInt() == 200 ? Answer::accepted : Answer::refused;
        if (answer == Answer::refused && status.toInt() < 400)
            stop();
        const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
        if (answer == Answer::accepted && options.maxBytes && length.isValid() && length.toLongLong() > *options.maxBytes) {
            failure = std::make_exception_ptr(OversizeError(QStringLiteral("%1 announces %2 bytes, more than the %3 expected.")
                                                                .arg(name)
                                                                .arg(length.toLongLong())
                                                                .arg(*options.maxBytes)));
            stop();
        }
    };
    QByteArray buffer(kReadBuffer, Qt::Uninitialized);
    QTimer held;  // sends the report the time rule held back
    held.setSingleShot(true);
    held.setInterval(100);
    held.setTimerType(Qt::PreciseTimer);
    QObject::connect(&held, &QTimer::timeout, reply.get(), [&] {
        if (const int wait = reporter->flush())
            held.start(wait);
    });
    QTimer limit;
    limit.setSingleShot(true);
    QObject::connect(&limit, &QTimer::timeout, reply.get(), [&] {
        overtime = true;
        stop();
    });
    if (options.totalTimeout.count() > 0)
        limit.start(options.totalTimeout);
    const auto consume = [&] {
        judge();
        if (answer == Answer::refused) {
            // Nobody reads an error page: a short one is let run to its
            // end (the reply then fails by itself), an endless one is cut.
            for (qint64 n; !stopped && (n = reply->skip(buffer.size())) > 0;) {
                dropped += n;
                if (dropped > kRefusedBodyCap)
                    stop();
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
                if (options.maxBytes && written + n > *options.maxBytes)
                    throw OversizeError(QStringLiteral("%1 sent more than the %2 bytes expected.").arg(name).arg(*options.maxBytes));
                sink(buffer.constData(), n);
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
    limit.stop();
    const QNetworkReply::NetworkError error = reply->error();
    if (error == QNetworkReply::NoError)
        consume();

    if (failure)
        std::rethrow_exception(failure);
    if (answer == Answer::refused)
        throw ApplicationError(QStringLiteral("Download failed: ") + name);
    if (overtime)
        throw SystemError(QStringLiteral("The transfer of %1 took longer than %2 seconds.")
                              .arg(name)
                              .arg(double(options.totalTimeout.count()) / 1000.0));
    if ((error == QNetworkReply::OperationCanceledError && !stopped) || error == QNetworkReply::TimeoutError)
        throw SystemError(QStringLiteral("The transfer of %1 stalled: nothing arrived for %2 seconds.")
                              .arg(name)
                              .arg(double(idle.count()) / 1000.0));
    if (error != QNetworkReply::NoError)
        throw SystemError(QStringLiteral("%1 (%2)").arg(reply->errorString(), url.toString()));
    if (answer != Answer::accepted)
        throw ApplicationError(QStringLiteral("Download failed: ") + name);
    // A transfer that did not state its size ends with the size known.
    held.stop();
    if (reporter)
        reporter->event(written, written);
    co_return written;
}

std::shared_ptr<CappedBody> collectBody(QNetworkReply* reply, qint64 cap)
{
    auto body = std::make_shared<CappedBody>();
    const qint64 limit = std::min<qint64>(kReadBuffer, cap + 1);
    reply->setReadBufferSize(limit);
    // Qt's network thread takes the limit only from a request it has begun;
    // one that carries a body (a POST) begins there later, and read without
    // any limit. Given again once the request has gone out, the limit holds
    // before the answer comes.
    QObject::connect(reply, &QNetworkReply::requestSent, reply, [reply, limit] { reply->setReadBufferSize(limit); });
    const auto take = [reply, body, cap] {
        while (!body->cut && reply->bytesAvailable() > 0) {
            body->bytes += reply->read(cap + 1 - body->bytes.size());
            if (body->bytes.size() > cap) {
                body->bytes.truncate(cap);
                body->cut = true;
                if (reply->isRunning())
                    reply->abort();
            }
        }
    };
    QObject::connect(reply, &QNetworkReply::readyRead, reply, take);
    // Before any awaiting of the reply is connected: what is left is taken
    // by the time the reply counts as finished.
    QObject::connect(reply, &QNetworkReply::finished, reply, take);
    return body;
}

} // namespace common
