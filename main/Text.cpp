/*
 * Reads small files under a strict size limit, decodes them as UTF-8 and shapes text for display
 * and logs. The path versions and the UTF-8 versions all end in readSmallFileAt, which holds the
 * checks on the file. Failure of any kind comes back as an empty optional, so an empty file stays
 * distinct from an unreadable one.
 */
#include "Text.h"

#include <QFile>
#include <QStringDecoder>
#include <QTextBoundaryFinder>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace text {

// AT_FDCWD makes a relative path start at the current directory; an absolute path is used as it
// is.
std::optional<QByteArray> readSmallFile(const QString& path, qint64 cap)
{
    return readSmallFileAt(AT_FDCWD, QFile::encodeName(path), cap);
}

std::optional<QByteArray> readSmallFileAt(int folderFd, const QByteArray& name, qint64 cap)
{
    // O_NONBLOCK: a pipe put in the file's place must not hold the caller.
    const int fd = ::openat(folderFd, name.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    // The checks are made on the open descriptor, not on the path, so they concern the very file
    // that is read below.
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > cap) {
        ::close(fd);
        return std::nullopt;
    }
    // One byte more than the cap tells a file that grew meanwhile.
    QByteArray data(static_cast<qsizetype>(cap + 1), Qt::Uninitialized);
    qsizetype got = 0;
    bool ok = true;
    while (got < data.size()) {
        const ssize_t n = ::read(fd, data.data() + got, static_cast<size_t>(data.size() - got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            ok = false;
        if (n <= 0)
            break;
        got += n;
    }
    ::close(fd);
    // With a cap of 100, a file that grew to 150 bytes after the check fills the 101-byte buffer;
    // 101 is over the cap, so nothing is returned rather than a cut text.
    if (!ok || got > cap)
        return std::nullopt;
    data.truncate(got);
    return data;
}

std::optional<QString> readUtf8File(const QString& path, qint64 cap)
{
    const std::optional<QByteArray> bytes = readSmallFile(path, cap);
    if (!bytes)
        return std::nullopt;
    return decodeUtf8(*bytes);
}

std::optional<QString> readUtf8FileAt(int folderFd, const QByteArray& name, qint64 cap)
{
    const std::optional<QByteArray> bytes = readSmallFileAt(folderFd, name, cap);
    if (!bytes)
        return std::nullopt;
    return decodeUtf8(*bytes);
}

std::optional<QString> decodeUtf8(const QByteArray& bytes)
{
    // Stateless makes a sequence cut off at the end of the bytes an error instead of waiting for
    // more input.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringConverter::Flag::Stateless);
    QString decoded = decoder.decode(bytes);
    if (decoder.hasError())
        return std::nullopt;
    return decoded;
}

QString firstCharacters(const QString& text, int n)
{
    if (n <= 0)
        return {};
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    int count = 0;
    qsizetype at = 0;
    while (count < n) {
        const qsizetype next = finder.toNextBoundary();
        // The text has fewer than n characters, so it is returned whole.
        if (next < 0)
            return text;
        // Boundaries are positions in UTF-16 units: for "e", a combining accent and "x", the first
        // boundary is 2, so n = 1 keeps the accent with its letter.
        at = next;
        ++count;
    }
    return text.left(at);
}

QString oneLine(const QString& output)
{
    QStringList lines;
    for (const QString& line : output.split(QLatin1Char('\n'))) {
        const QString trimmed = line.trimmed();
        if (!trimmed.isEmpty())
            lines << trimmed;
    }
    return lines.join(QStringLiteral("; "));
}

void printLine(const QString& line)
{
    const QByteArray bytes = line.toUtf8() + '\n';
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stdout);
    std::fflush(stdout);
}

} // namespace text
