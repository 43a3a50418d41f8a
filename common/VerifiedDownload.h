#pragma once
// A remote file with the SHA-256 it must have, fetched into a cache: a file
// already at the destination with that digest is reused; otherwise the
// answer (HTTP 200 only) streams into a staging file beside the destination
// while it is hashed, and only a verified file replaces the destination, in
// one rename (common/Files.h). A transfer that receives nothing for the idle
// time-out fails, so a stalled server cannot hang the caller.

#include "common/Transfer.h"

#include <QCoroTask>
#include <QString>
#include <QUrl>

#include <chrono>

class QNetworkAccessManager;

namespace common {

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
