#pragma once
// A remote file with the SHA-256 it must have, fetched into a cache: a file
// already at the destination with that digest is reused; otherwise the
// answer (HTTP 200 only) streams into a staging file beside the destination
// while it is hashed, and only a verified file replaces the destination, in
// one rename (common/Files.h). A transfer that receives nothing for the idle
// time-out fails, so a stalled server cannot hang the caller.

#include <QCoroTask>
#include <QString>
#include <QUrl>

#include <chrono>
#include <functional>
#include <optional>
#include <utility>

class QNetworkAccessManager;

namespace common {

// (bytes written so far, bytes expected; 0 while the size is unknown)
using TransferCallback = std::function<void(qint64 written, qint64 expected)>;

// Turns a transfer's progress events into reports: only real progress (a
// report tells something: bytes arrived or the size became known), never
// the same pair twice, never a negative number (an unknown size is 0). The
// first report and the one at which the whole expected size has arrived
// always go out; between them at most one per 0.1 s of uptime. An event the
// time rule holds back is not lost: flush() sends it (the download calls it
// 0.1 s later), so the last bytes before a stall are reported during the
// stall.
class DownloadProgress {
public:
    using Clock = std::function<double()>;  // seconds of uptime
    explicit DownloadProgress(TransferCallback report, Clock uptime = {});
    void event(qint64 written, qint64 expected);
    // Sends the report held back, if any.
    void flush();
    bool holding() const { return m_held.has_value(); }

private:
    void send(std::pair<qint64, qint64> report, double now);

    TransferCallback m_report;
    Clock m_uptime;
    double m_lastReport = 0;
    std::optional<std::pair<qint64, qint64>> m_last;
    std::optional<std::pair<qint64, qint64>> m_held;
};

struct VerifiedDownload {
    QUrl url;
    QString sha256;  // 64 lower-case hex digits

    // The remote file's name (the URL's last path component).
    QString remoteName() const;

    // Returns when destination holds a file with the expected digest. Throws
    // ApplicationError "Download failed: <name>" (not HTTP 200) or "SHA-256
    // mismatch for <name>.", SystemError for transfer and file errors (file
    // errors name the destination). The destination is unchanged and no
    // staging file remains after a failure. Progress is reported only for
    // the answer that is being accepted (HTTP 200).
    QCoro::Task<> fetch(const QString& destination, TransferCallback progress = {}) const;

    // Idle time-out of a transfer (60 s): Qt's transfer time-out.
    static std::chrono::milliseconds idleTimeout();
    static void setIdleTimeout(std::chrono::milliseconds timeout);
    // The process's one HTTP session (made on first use, on the main thread).
    static QNetworkAccessManager& network();
};

} // namespace common
