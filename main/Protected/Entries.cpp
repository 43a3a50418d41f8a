#include "Protected/Entries.h"

#include <QFile>

#include <unistd.h>

namespace Sandbox::entries {

QByteArray local(const QString& path)
{
    return QFile::encodeName(path);
}

std::optional<struct stat> status(const QString& path)
{
    struct stat st {};
    if (::lstat(local(path).constData(), &st) != 0)
        return std::nullopt;
    return st;
}

bool exists(const QString& path)
{
    return status(path).has_value();
}

bool isFolder(const QString& path)
{
    const auto st = status(path);
    return st && S_ISDIR(st->st_mode);
}

bool isRegularFile(const QString& path)
{
    const auto st = status(path);
    return st && S_ISREG(st->st_mode);
}

bool isLink(const QString& path)
{
    const auto st = status(path);
    return st && S_ISLNK(st->st_mode);
}

std::optional<QString> linkTarget(const QString& path)
{
    const auto st = status(path);
    if (!st || !S_ISLNK(st->st_mode))
        return std::nullopt;
    QByteArray buf(static_cast<qsizetype>(st->st_size) + 1, '\0');
    const ssize_t n = ::readlink(local(path).constData(), buf.data(), static_cast<size_t>(buf.size()));
    if (n < 0 || n >= buf.size())
        return std::nullopt;
    buf.truncate(n);
    return QFile::decodeName(buf);
}

} // namespace Sandbox::entries
