/*
 * Fetches a file so that the destination only ever receives bytes whose digest has been checked. A
 * matching file already in place ends the work early. Otherwise the transfer hands each piece to a
 * sink that both hashes and stages it, and the staged file replaces the destination last. The HTTP
 * session and the idle time-out are shared by the whole process.
 */
#include "common/VerifiedDownload.h"
#include "common/Errors.h"
#include "common/Files.h"
#include "common/Sha256.h"
#include "common/Threads.h"

#include <QFile>
#include <QNetworkAccessManager>

#include <cerrno>
#include <sys/stat.h>

namespace common {

namespace {

std::chrono::milliseconds g_idleTimeout{60000};

// Whether a file with the digest is at the destination (hashed off the
// calling thread). Only a plain file counts: anything else there (a link,
// even a dangling one) is replaced by the download.
QCoro::Task<bool> alreadyThere(const QString& destination, const QString& sha256)
{
    struct stat st;
    if (::lstat(QFile::encodeName(destination).constData(), &st) != 0 || !S_ISREG(st.st_mode))
        co_return false;
    // The path is captured by copy because the job runs on a pool thread.
    const auto hashJob = [destination] { return Sha256::ofFile(destination); };
    const QString existing = co_await inThreadPool(hashJob);
    co_return existing == sha256;
}

} // namespace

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
    // The manager is never deleted, so no static destructor touches it after the application
    // object has gone.
    static QNetworkAccessManager* manager = [] {
        auto* m = new QNetworkAccessManager;
        // Redirects are followed except from https to http.
        m->setRedirectPolicy(QNetworkRequest::NoLessSafeRedirectPolicy);
        return m;
    }();
    return *manager;
}

// The task reads this object and the destination reference again after it has been suspended, so
// both must outlive it.
QCoro::Task<> VerifiedDownload::fetch(const QString& destination, TransferCallback progress) const
{
    const bool there = co_await alreadyThere(destination, sha256);
    if (there)
        co_return;

    StagedFile staging(destination, 0644, QStringLiteral("download"));
    if (!staging.open())
        throw SystemError::fromErrno(errno, QStringLiteral("Could not create"), destination);
    Sha256 hash;
    const TransferSink sink = [&](const char* data, qint64 size) {
        hash.update(data, size);
        if (!staging.write(data, size))
            throw SystemError::fromErrno(errno, QStringLiteral("Could not write"), destination);
    };
    const TransferOptions options;
    co_await transfer(url, sink, std::move(progress), options);
    // The comparison must come before the replacement: throwing here leaves the old destination as
    // it was.
    if (hash.finalHex() != sha256)
        throw ApplicationError(QStringLiteral("SHA-256 mismatch for ") + remoteName() + QLatin1Char('.'));
    if (!staging.replace())
        throw SystemError::fromErrno(errno, QStringLiteral("Could not put the download in place at"), destination);
}

} // namespace common
