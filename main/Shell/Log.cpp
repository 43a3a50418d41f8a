#include "Shell/Log.h"

#include "Clock.h"
#include "Paths.h"
#include "common/Files.h"

#include <QDateTime>
#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Shell {

namespace {

constexpr qint64 kTailBytes = 8192;

// The log line's time: "2025-01-31 17:04:05 +0000".
QByteArray logLine(const QString& message)
{
    const QDateTime now = Clock::get().now().toUTC();
    return (now.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")) + QStringLiteral(" +0000 ") + message
            + QLatin1Char('\n'))
        .toUtf8();
}

// Opens the log for appending only when it is a plain file of ours with no
// other name; a link (symbolic or hard), a FIFO or anyone else's file fails
// with ELOOP, a missing one with ENOENT. A log of ours others may write
// loses that right.
int openOurs(const QByteArray& path)
{
    // Non-blocking so that a FIFO planted there cannot hold us.
    const int fd = ::open(path.constData(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENXIO)
            errno = ELOOP;
        return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_uid != ::geteuid()) {
        ::close(fd);
        errno = ELOOP;
        return -1;
    }
    if (st.st_mode & (S_IWGRP | S_IWOTH))
        ::fchmod(fd, st.st_mode & 07777 & ~mode_t(S_IWGRP | S_IWOTH));
    return fd;
}

bool appendTo(int fd, const QByteArray& line)
{
    if (fd < 0)
        return false;
    // One write with O_APPEND: lines of different threads never mix.
    common::writeAll(fd, line);
    ::close(fd);
    return true;
}

} // namespace

void log(const QString& message)
{
    const QByteArray line = logLine(message);
    const QString file = Paths::logs() + QStringLiteral("/launcher.log");
    const QByteArray path = QFile::encodeName(file);
    if (appendTo(openOurs(path), line))
        return;
    if (errno == ENOENT) {
        // Made only where nothing stands (never through a link, never as a
        // second name, which another thread would take for a planted one);
        // a log another thread created meanwhile is never replaced, the
        // line goes there instead. No logs folder: nothing, as promised.
        const int fd = ::open(path.constData(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd >= 0) {
            ::fchmod(fd, 0644);
            appendTo(fd, line);
        } else if (errno == EEXIST) {
            appendTo(openOurs(path), line);
        }
        return;
    }
    if (errno != ELOOP)
        return;
    // Something else stands at the log's name (a link planted there, a
    // second name of another file): never written through, it gives way to
    // a fresh log of ours.
    int fd = common::openLogForAppend(file);
    if (fd < 0 && errno == EEXIST)
        fd = openOurs(path);
    appendTo(fd, line);
}

QStringList tail(const QString& path, int lines)
{
    if (lines <= 0)
        return {};
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return {};
    struct stat st {};
    QByteArray data;
    QFile file;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && file.open(fd, QIODevice::ReadOnly, QFile::DontCloseHandle)) {
        const qint64 from = st.st_size >= kTailBytes ? st.st_size - kTailBytes : 0;
        if (file.seek(from))
            data = file.read(st.st_size - from);
        file.close();
    }
    ::close(fd);

    QString text = QString::fromUtf8(data);
    text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    // Lines from the end, each cleaned and filtered only until enough are
    // kept: the read window holds many more lines than are wanted.
    QStringList out;
    qsizetype end = text.size();
    while (end > 0 && out.size() < lines) {
        const qsizetype feed = text.lastIndexOf(QLatin1Char('\n'), end - 1);
        QString line = text.mid(feed + 1, end - feed - 1);
        end = feed < 0 ? 0 : feed;
        if (line.isEmpty())
            continue;
        line.remove(QStringLiteral("\x1b[1;36m"));
        line.remove(QStringLiteral("\x1b[0m"));
        if (line.contains(QLatin1String("mvk-")) || line.startsWith(QLatin1Char('\t'))
            || line.contains(QLatin1String("% Total")) || line.contains(QLatin1String("Dload")))
            continue;
        out.prepend(line);
    }
    return out;
}

} // namespace Shell
