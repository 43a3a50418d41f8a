/*
 * Reads, writes, replaces and removes files with plain system calls, reporting failure by return
 * value with the reason usually in errno. Whole-file writes go through StagedFile: open() makes a
 * hidden staging file beside the target, write() fills it, and replace() or create() gives it the
 * final name, while the destructor removes what was not finished. Removal and log opening work on
 * descriptors where they can, so that a link standing in for a file or folder is not followed.
 */
#include "common/Files.h"

#include <QFile>
#include <QFileInfo>
#include <QUuid>

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <system_error>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace common {

// Returns fewer bytes than asked when the file ends early, and null on a read error. pread leaves
// the descriptor's own position alone.
std::optional<QByteArray> readAt(int fd, qint64 offset, qsizetype size)
{
    QByteArray data(size, Qt::Uninitialized);
    qsizetype got = 0;
    while (got < size) {
        const ssize_t n = ::pread(fd, data.data() + got, static_cast<size_t>(size - got), offset + got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return std::nullopt;
        if (n == 0)
            break;   // the file ends (or shrank meanwhile)
        got += n;
    }
    data.truncate(got);
    return data;
}

bool writeAll(int fd, const char* data, qsizetype size)
{
    while (size > 0) {
        // One call may take less than it was given, so the loop advances by n. A 3 GiB buffer
        // needs at least three calls because of the 1 GiB cap.
        const ssize_t n = ::write(fd, data, size_t(std::min<qsizetype>(size, 1 << 30)));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                // A non-blocking descriptor (a reader's pipe) that is full:
                // wait until there is room. An error or a hang-up shows in
                // the next write.
                pollfd writable{fd, POLLOUT, 0};
                ::poll(&writable, 1, -1);
                continue;
            }
            return false;
        }
        data += n;
        size -= n;
    }
    return true;
}

// The staging file lies in the target's folder because a rename cannot cross file systems. For
// /a/b.txt it is /a/.b.txt-UUID, or /a/.x-UUID when stagingName is x.
StagedFile::StagedFile(const QString& path, mode_t newFileMode, const QString& stagingName)
    : m_folder(AT_FDCWD)
    , m_path(QFile::encodeName(path))
    , m_mode(newFileMode)
{
    const QFileInfo info(path);
    m_staging = QFile::encodeName(info.path() + QStringLiteral("/.") + (stagingName.isEmpty() ? info.fileName() : stagingName)
                                  + QLatin1Char('-') + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper());
}

// The folder descriptor is borrowed: it must stay open as long as this object lives, and the
// destructor does not close it.
StagedFile::StagedFile(int folderFd, const QByteArray& name, mode_t newFileMode)
    : m_folder(folderFd)
    , m_path(name)
    , m_staging('.' + name + '-' + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper().toLatin1())
    , m_mode(newFileMode)
{
}

StagedFile::~StagedFile()
{
    // Callers read errno after a failed write, when this destructor has already run; close and
    // unlinkat must not overwrite the reason.
    const int saved = errno;
    if (m_fd >= 0)
        ::close(m_fd);
    if (!m_staging.isEmpty())
        ::unlinkat(m_folder, m_staging.constData(), 0);
    errno = saved;
}

bool StagedFile::open()
{
    // The file stays private at 0600 until finish() sets its final mode. O_EXCL refuses a name
    // that already exists.
    m_fd = ::openat(m_folder, m_staging.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (m_fd < 0)
        m_staging.clear();   // not ours to remove
    return m_fd >= 0;
}

bool StagedFile::write(const char* data, qsizetype size)
{
    return writeAll(m_fd, data, size);
}

bool StagedFile::replace()
{
    return finish(true);
}

bool StagedFile::create()
{
    return finish(false);
}

// The mode is set and the data flushed before the name changes, so the target never names
// half-written contents. The first error is the one kept, and the descriptor is closed either way,
// so this can run only once per open().
bool StagedFile::finish(bool replacing)
{
    mode_t mode = m_mode;
    struct stat st;
    // A regular file being replaced passes on its permission bits, for example 0640 instead of
    // m_mode. The 0777 mask drops set-user-ID and similar bits, and a link there does not count.
    if (replacing && ::fstatat(m_folder, m_path.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
        mode = st.st_mode & 0777;
    int error = 0;
    if (::fchmod(m_fd, mode) != 0 || ::fsync(m_fd) != 0)
        error = errno;
    if (::close(m_fd) != 0 && !error)
        error = errno;
    m_fd = -1;
    if (!error) {
        // rename replaces the name itself, whatever stands there; link
        // takes only a free name (and leaves the staging name to remove).
        if (replacing ? ::renameat(m_folder, m_staging.constData(), m_folder, m_path.constData()) != 0
                      : ::linkat(m_folder, m_staging.constData(), m_folder, m_path.constData(), 0) != 0)
            error = errno;
        else if (replacing)
            m_staging.clear();
    }
    errno = error;
    return !error;
}

namespace {

// Empties the folder open at fd, depth first; links are removed where they
// stand, never followed. Carries on past a failure so that as much as
// possible goes.
void emptyFolder(int fd)
{
    // From here the stream owns fd and closedir closes it; only when fdopendir fails must it be
    // closed by hand.
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return;
    }
    while (const dirent* entry = ::readdir(dir)) {
        const char* name = entry->d_name;
        if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0)))
            continue;
        bool folder = entry->d_type == DT_DIR;
        // Some file systems do not fill in the entry type, so it has to be asked for.
        if (entry->d_type == DT_UNKNOWN) {
            struct stat st;
            folder = ::fstatat(::dirfd(dir), name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
        }
        if (folder) {
            // If the entry was swapped for a link since it was read, this open fails and the
            // link's target is left alone.
            const int child = ::openat(::dirfd(dir), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (child >= 0)
                emptyFolder(child);
            ::unlinkat(::dirfd(dir), name, AT_REMOVEDIR);
        } else {
            ::unlinkat(::dirfd(dir), name, 0);
        }
    }
    ::closedir(dir);
}

} // namespace

bool removePath(const QString& path)
{
    const QByteArray name = QFile::encodeName(path);
    struct stat st;
    // A path that is already gone counts as removed.
    if (::lstat(name.constData(), &st) != 0)
        return errno == ENOENT;
    if (S_ISDIR(st.st_mode)) {
        const int fd = ::open(name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0)
            emptyFolder(fd);
        // Failures inside emptyFolder() are not reported there; they show here, as rmdir refuses a
        // folder that still has entries.
        if (::rmdir(name.constData()) != 0 && errno != ENOENT)
            return false;
    } else if (::unlink(name.constData()) != 0 && errno != ENOENT) {
        return false;
    }
    // Something may have been put back under the name in the meantime, and success has to mean
    // that the name is free.
    if (::lstat(name.constData(), &st) == 0) {
        errno = EEXIST;
        return false;
    }
    return true;
}

RemoveTreeOnExit::~RemoveTreeOnExit()
{
    // Join first: destroying a running std::thread ends the program. The final removal then takes
    // what the removers left.
    for (std::thread& remover : m_removers)
        remover.join();
    removePath(m_path);
}

void RemoveTreeOnExit::removeEarly(const QString& part)
{
    try {
        // The path is captured by value, since the thread can outlive the caller's string.
        m_removers.emplace_back([part] { removePath(part); });
    } catch (const std::system_error&) {
        removePath(part);  // no thread to spare: here and now
    }
}

bool writeAtomically(const QString& path, const QByteArray& data, mode_t newFileMode)
{
    StagedFile file(path, newFileMode);
    return file.open() && file.write(data) && file.replace();
}

// Fails with EEXIST if the name is taken, leaving the existing file untouched.
bool createAtomically(const QString& path, const QByteArray& data, mode_t mode)
{
    StagedFile file(path, mode);
    return file.open() && file.write(data) && file.create();
}

bool writeAtomicallyAt(int folderFd, const QByteArray& name, const QByteArray& data, mode_t newFileMode)
{
    StagedFile file(folderFd, name, newFileMode);
    return file.open() && file.write(data) && file.replace();
}

bool makeFolders(const QString& path, mode_t mode)
{
    const QByteArray full = QFile::encodeName(path);
    if (full.isEmpty())
        return false;
    // Every prefix ending before a slash, then the whole path.
    for (qsizetype at = 1; at <= full.size(); ++at) {
        // For /a//b the parts are /a, then /a/ (skipped below for its trailing slash), then the
        // whole path.
        if (at < full.size() && full.at(at) != '/')
            continue;
        const QByteArray part = full.left(at);
        if (part.endsWith('/'))
            continue;
        // The umask can cut the mode given to mkdir, so the folder starts at 0700 and fchmod sets
        // the real one: 0775 becomes 0755. Folders that already exist keep their mode.
        if (::mkdir(part.constData(), 0700) == 0) {
            const int fd = ::open(part.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (fd >= 0) {
                ::fchmod(fd, mode & ~mode_t(S_IWGRP | S_IWOTH));
                ::close(fd);
            }
        } else if (errno != EEXIST) {
            return false;
        }
    }
    struct stat st {};
    // mkdir also says EEXIST for a plain file, so this last look decides whether a folder is
    // really there.
    return ::lstat(full.constData(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Returns a blocking append descriptor that the caller must close, or -1. An existing file is kept
// only if it passes the checks below; otherwise a new one is made.
int openLogForAppend(const QString& path, mode_t mode)
{
    const QByteArray name = QFile::encodeName(path);
    const mode_t safe = mode & ~mode_t(S_IWGRP | S_IWOTH);
    // Non-blocking so that a FIFO planted there cannot hold us; plain files
    // do not care.
    constexpr int kFlags = O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    int fd = ::open(name.constData(), kFlags);
    if (fd >= 0) {
        struct stat st {};
        // The checks look at the open descriptor, not the path, so the file checked is the file
        // written to. A link count of 1 rules out a second name elsewhere.
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == ::geteuid()) {
            if (st.st_mode & (S_IWGRP | S_IWOTH))
                ::fchmod(fd, st.st_mode & 07777 & ~mode_t(S_IWGRP | S_IWOTH));
            ::fcntl(fd, F_SETFL, O_WRONLY | O_APPEND);
            return fd;
        }
        ::close(fd);
    }
    // Nothing there, or whatever stands there (a link, a second name of another file, a
    // FIFO, a file of someone else's) goes; a folder stays and fails.
    struct stat there {};
    if (::lstat(name.constData(), &there) == 0 && !S_ISDIR(there.st_mode))
        ::unlink(name.constData());
    // O_EXCL makes this fail if another file has taken the name since the unlink, rather than open
    // it unchecked.
    fd = ::open(name.constData(), kFlags | O_CREAT | O_EXCL, safe);
    if (fd < 0)
        return -1;
    ::fchmod(fd, safe);
    ::fcntl(fd, F_SETFL, O_WRONLY | O_APPEND);
    return fd;
}

} // namespace common
