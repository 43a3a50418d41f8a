/*
 * Writes the data under a temporary name made by mkstemp beside the target, then sets its mode,
 * flushes, closes and renames it. Each later step runs only while the earlier ones succeeded,
 * except the close, and the first error number is the one reported.
 */
#include "Watchers/AtomicFile.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace atomicfile {

bool write(const QString& path, const QByteArray& data, mode_t mode, int* error)
{
    const QFileInfo info(path);
    QByteArray tmpl = QFile::encodeName(info.absolutePath() + QStringLiteral("/.") + info.fileName() +
                                        QStringLiteral(".XXXXXX"));
    int failure = 0;
    // Notes the first failed step's error number.
    const auto step = [&failure](bool ok) {
        if (!ok && failure == 0)
            failure = errno ? errno : EIO;
        return ok;
    };
    errno = 0;
    const int fd = ::mkstemp(tmpl.data());
    if (!step(fd >= 0)) {
        if (error)
            *error = failure;
        return false;
    }
    bool ok = step(::fchmod(fd, mode) == 0);
    qsizetype done = 0;
    while (ok && done < data.size()) {
        const ssize_t n = ::write(fd, data.constData() + done, static_cast<size_t>(data.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        // A write that returns 0 counts as a failure too, so the loop cannot spin without
        // progress.
        if (n <= 0)
            ok = step(false);
        else
            done += n;
    }
    ok = ok && step(::fsync(fd) == 0);
    // The close stands left of && so that the descriptor is released even after an earlier
    // failure.
    ok = step(::close(fd) == 0) && ok;
    // rename replaces the name itself: a link standing there is replaced,
    // never followed.
    ok = ok && step(::rename(tmpl.constData(), QFile::encodeName(info.absoluteFilePath()).constData()) == 0);
    if (!ok) {
        ::unlink(tmpl.constData());
        if (error)
            *error = failure;
    }
    return ok;
}

} // namespace atomicfile
