#pragma once
// A remote file with the SHA-256 it must have, fetched into the download
// cache: a file already at the destination with that digest is reused;
// otherwise the answer (HTTP 200 only) streams into a staging file beside the
// destination while it is hashed, and only a verified file replaces the
// destination, in one rename. A transfer that receives nothing for the idle
// time-out fails, so a stalled server cannot hang the tool.

#include <QCoroTask>
#include <QString>
#include <QUrl>

#include <chrono>
#include <functional>

class QNetworkAccessManager;

namespace common {

// (bytes written so far, bytes expected; negative when unknown)
using TransferCallback = std::function<void(qint64 written, qint64 expected)>;

// Thins a transfer's progress events to at most one report per 0.1 s of
// uptime, plus the event at which the whole expected size has arrived. The
// first event is always reported.
class DownloadProgress {
public:
    using Clock = std::function<double()>;  // seconds of uptime
    explicit DownloadProgress(TransferCallback report, Clock uptime = {});
    void event(qint64 written, qint64 expected);

private:
    TransferCallback m_report;
    Clock m_uptime;
    double m_lastReport = 0;
};

struct VerifiedDownload {
    QUrl url;
    QString sha256;  // 64 lower-case hex digits

    // The remote file's name (the URL's last path component).
    QString remoteName() const;

    // Returns when destination holds a file with the expected digest. Throws
    // ApplicationError "Download failed: <name>" (not HTTP 200) or "SHA-256
    // mismatch for <name>.", SystemError for transfer and file errors. The
    // destination is unchanged and no staging file remains after a failure.
    QCoro::Task<> fetch(const QString& destination, TransferCallback progress = {}) const;

    // Idle time-out of a transfer.
    static std::chrono::milliseconds idleTimeout();
    static void setIdleTimeout(std::chrono::milliseconds timeout);
    // The process's one HTTP session (made on first use, on the main thread).
    static QNetworkAccessManager& network();
};

} // namespace common
