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

bool appendTo(const QByteArray& path, const QByteArray& line)
{
    const int fd = ::open(path.constData(), O_WRONLY | O_APPEND | O_CLOEXEC);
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
    if (appendTo(path, line))
        return;
    // Made with its first line in one step; a log another thread created
    // meanwhile is never replaced, the line goes there instead. No logs
    // folder: nothing, as promised.
    if (errno == ENOENT && !common::createAtomically(file, line) && errno == EEXIST)
        appendTo(path, line);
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
