#pragma once
// One HTTP GET whose answer is taken only when it is HTTP 200: the body goes
// to a sink piece by piece as it arrives, through a bounded read buffer, and
// is never held whole. Anything else is refused before a byte reaches the
// sink. Both programs' downloads run through it (the verified download into
// a cache, the launcher's update image on a thread of its own).

#include "common/Errors.h"

#include <QByteArray>
#include <QCoroTask>
#include <QSslConfiguration>
#include <QUrl>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

class QNetworkAccessManager;
class QNetworkReply;

namespace common {

// (bytes written so far, bytes expected; 0 while the size is unknown)
using TransferCallback = std::function<void(qint64 written, qint64 expected)>;

// Turns a transfer's progress events into reports: only real progress (a
// report tells something: bytes arrived or the size became known), never
// the same pair twice, never a negative number (an unknown size is 0). The
// first report and the one at which the whole expected size has arrived
// always go out; between them at most one per 0.1 s of uptime. An event the
// time rule holds back is not lost: flush() sends it once the tenth of a
// second has passed (the download calls it when its timer fires, and again
// as flush() asks), so the last bytes before a stall are reported during the
// stall.
class DownloadProgress {
public:
    using Clock = std::function<double()>;  // seconds of uptime
    explicit DownloadProgress(TransferCallback report, Clock uptime = {});
    void event(qint64 written, qint64 expected);
    // Sends the report held back, if any, when 0.1 s have passed since the
    // last one. Returns the milliseconds it must still wait (a timer can fire
    // early), 0 when nothing is held back any more.
    int flush();
    bool holding() const { return m_held.has_value(); }

private:
    void send(std::pair<qint64, qint64> report, double now);

    TransferCallback m_report;
    Clock m_uptime;
    double m_lastReport = 0;
    std::optional<std::pair<qint64, qint64>> m_last;
    std::optional<std::pair<qint64, qint64>> m_held;
};

// Receives the body in order; throws to stop the transfer (the exception
// reaches the caller of transfer() as thrown).
using TransferSink = std::function<void(const char* data, qint64 size)>;

// The answer announced, or sent, more bytes than the caller allows.
class OversizeError : public ApplicationError {
public:
    using ApplicationError::ApplicationError;
};

struct TransferOptions {
    // The session to use; it must belong to the calling thread. Default: the
    // process's one session (VerifiedDownload::network(), main thread).
    QNetworkAccessManager* network = nullptr;
    // More body bytes than this, or a larger announced length, stops the
    // transfer with OversizeError.
    std::optional<qint64> maxBytes;
    // Nothing arriving for this long fails the transfer. 0: the verified
    // download's idle time-out.
    std::chrono::milliseconds idleTimeout{0};
    // The whole transfer may not take longer. 0: no limit.
    std::chrono::milliseconds totalTimeout{0};
    std::optional<QSslConfiguration> tls;
    QByteArray userAgent;
};

// Fetches url (always from the network; redirects as the session allows)
// and returns the number of body bytes given to sink. The body of an answer
// that is refused is read and dropped up to 64 KiB, never further. Throws
// ApplicationError "Download failed: <name>" when the answer is not HTTP 200,
// OversizeError (see maxBytes), SystemError for a stalled, overlong or failed
// transfer, or whatever sink threw. Progress reports (common::
// DownloadProgress's rules) cover only an accepted answer.
QCoro::Task<qint64> transfer(QUrl url, TransferSink sink, TransferCallback progress, TransferOptions options);

// A small answer's body, whatever its status, taken in as it arrives.
struct CappedBody {
    QByteArray bytes;   // at most the cap
    bool cut = false;   // more arrived: the reply was aborted at once
};
// Collects reply's body through a bounded read buffer, holding at most cap
// bytes: once more arrive the reply is aborted, so neither Qt nor the
// result ever holds much more than the cap, however long (or endless) the
// answer. Call right after the request is sent; the result is complete
// once the reply has finished.
std::shared_ptr<CappedBody> collectBody(QNetworkReply* reply, qint64 cap);

} // namespace common
