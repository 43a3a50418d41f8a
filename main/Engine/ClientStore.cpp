#include "Engine/ClientStore.h"

#include <QFile>
#include <QSet>

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace clientstore {

namespace {

constexpr qint64 kManifestCap = 4'000'000;
constexpr qint64 kChunk = 256 * 1024;

Kind kindOf(mode_t mode)
{
    if (S_ISDIR(mode))
        return Kind::folder;
    if (S_ISREG(mode))
        return Kind::file;
    if (S_ISLNK(mode))
        return Kind::link;
    return Kind::other;
}

Kind kindOf(int parentFd, const dirent* e)
{
    switch (e->d_type) {
    case DT_DIR: return Kind::folder;
    case DT_REG: return Kind::file;
    case DT_LNK: return Kind::link;
    case DT_UNKNOWN: break;
    default: return Kind::other;
    }
    struct stat st {};
    if (::fstatat(parentFd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return Kind::other;
    return kindOf(st.st_mode);
}

// Walks the open folder fd (taken over); false when the visitor stopped.
bool walkFolder(int fd, const QByteArray& path, const QByteArray& name, const std::function<Step(const Item&)>& visit)
{
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return true;
    }
    const int dfd = ::dirfd(dir);
    bool goOn = true;
    while (goOn) {
        const dirent* e = ::readdir(dir);
        if (!e)
            break;
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0)
            continue;
        const QByteArray childPath = path + '/' + e->d_name;
        Item item;
        item.parentFd = dfd;
        item.name = e->d_name;
        item.path = &childPath;
        item.parentName = &name;
        item.kind = kindOf(dfd, e);
        const Step step = visit(item);
        if (step == Step::stop) {
            goOn = false;
            break;
        }
        if (item.kind != Kind::folder || step != Step::into)
            continue;
        // Opened without following a link: an entry swapped for a link
        // since it was looked at is not entered.
        const int sub = ::openat(dfd, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub < 0)
            continue;
        goOn = walkFolder(sub, childPath, QByteArray(e->d_name), visit);
    }
    ::closedir(dir);
    return goOn;
}

// Opens a regular file met by a walk: looked at first, then opened without
// following a link and checked to be the same file. -1 when it is no
// regular file or cannot be opened.
int openRegular(const Item& item, struct stat& st)
{
    struct stat before {};
    if (::fstatat(item.parentFd, item.name, &before, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(before.st_mode))
        return -1;
    // O_NONBLOCK: a pipe swapped in meanwhile must not hold the walk.
    const int fd = ::openat(item.parentFd, item.name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return -1;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_ino != before.st_ino || st.st_dev != before.st_dev) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Reads up to size bytes from fd at offset.
qint64 readAt(int fd, char* into, qint64 size, qint64 offset)
{
    qint64 got = 0;
    while (got < size) {
        const ssize_t n = ::pread(fd, into + got, static_cast<size_t>(size - got), offset + got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        got += n;
    }
    return got;
}

} // namespace

QString Item::pathText() const
{
    return QFile::decodeName(*path);
}

bool Item::nameIs(const char* text) const
{
    return std::strcmp(name, text) == 0;
}

bool walk(const QString& root, const std::function<Step(const Item&)>& visit)
{
    QByteArray path = QFile::encodeName(root);
    while (path.size() > 1 && path.endsWith('/'))
        path.chop(1);
    const int fd = ::open(path.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    const qsizetype slash = path.lastIndexOf('/');
    walkFolder(fd, path, slash < 0 ? path : path.mid(slash + 1), visit);
    return true;
}

std::optional<QByteArray> readRegular(const Item& item, qint64 cap)
{
    struct stat st {};
    const int fd = openRegular(item, st);
    if (fd < 0)
        return std::nullopt;
    std::optional<QByteArray> result;
    if (st.st_size < cap) {
        // One byte more than the size tells a file that grew meanwhile.
        QByteArray data(static_cast<qsizetype>(st.st_size + 1), Qt::Uninitialized);
        const qint64 got = readAt(fd, data.data(), data.size(), 0);
        if (got >= 0 && got < cap) {
            data.truncate(static_cast<qsizetype>(got));
            result = std::move(data);
        }
    }
    ::close(fd);
    return result;
}

std::optional<bool> fileContains(const Item& item, const QByteArray& needle)
{
    struct stat st {};
    const int fd = openRegular(item, st);
    if (fd < 0)
        return std::nullopt;
    // Each piece keeps the last bytes of the one before, so a needle
    // spanning two pieces is found.
    const qint64 keep = std::max<qint64>(needle.size() - 1, 0);
    QByteArray buffer(static_cast<qsizetype>(kChunk + keep), Qt::Uninitialized);
    qint64 offset = 0;
    qint64 carried = 0;
    std::optional<bool> found = false;
    for (;;) {
        const qint64 got = readAt(fd, buffer.data() + carried, kChunk, offset);
        if (got < 0) {
            found.reset();
            break;
        }
        const qint64 have = carried + got;
        if (QByteArrayView(buffer.constData(), have).contains(needle)) {
            found = true;
            break;
        }
        if (got < kChunk)
            break;
        offset += got;
        carried = std::min(keep, have);
        std::memmove(buffer.data(), buffer.constData() + have - carried, static_cast<size_t>(carried));
    }
    ::close(fd);
    return found;
}

ManifestScan scanManifests(const QString& store, const QByteArray& identity, const QByteArray& wanted)
{
    ManifestScan scan;
    QSet<std::pair<dev_t, ino_t>> read;
    scan.storeReadable = walk(store, [&](const Item& item) {
        ++scan.entriesSeen;
        if (item.kind != Kind::file || *item.parentName != "manifests")
            return Step::into;
        struct stat st {};
        if (::fstatat(item.parentFd, item.name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
            st.st_size >= kManifestCap)
            return Step::over;
        // A file met under a second name (a hard link) is not read again.
        if (read.contains({st.st_dev, st.st_ino}))
            return Step::over;
        read.insert({st.st_dev, st.st_ino});
        const std::optional<QByteArray> bytes = readRegular(item, kManifestCap);
        if (!bytes)
            return Step::over;
        ++scan.filesRead;
        // The identities are ASCII: found in the bytes exactly where they
        // are found in the text decoded with invalid bytes replaced.
        if (!bytes->contains(identity))
            return Step::over;
        scan.anyInstalled = true;
        if (!wanted.isEmpty() && bytes->contains(wanted)) {
            scan.wantedInstalled = true;
            return Step::stop;
        }
        return Step::over;
    });
    return scan;
}

} // namespace clientstore
