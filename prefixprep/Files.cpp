/*
 * Wraps the POSIX file calls for QString paths. Operations that must succeed throw SystemError
 * with the errno, while queries answer false or nothing. ReadOnlyFile owns a descriptor and does
 * the reading for read, tryRead and sameContents. For data that must reach the disk, FlushList
 * gathers files and their folders; startFlush may begin the work on a thread, and flush waits for
 * it or does it, then reports the first failure.
 */
#include "prefixprep/Files.h"
#include "common/Files.h"
#include "prefixprep/Errors.h"

#include <QDir>
#include <QUuid>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <functional>
#include <mutex>
#include <system_error>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace prefixprep::files {

namespace {

QByteArray local(const QString& path) { return path.toLocal8Bit(); }

} // namespace

// The caller owns the descriptor and must close it. O_CLOEXEC keeps it out of programs started
// later.
int openForReading(const QString& path)
{
    int fd;
    do {
        fd = ::open(local(path).constData(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        throw SystemError::fromErrno(errno, QStringLiteral("Could not open"), path);
    return fd;
}

// The file is opened through m_path because path has been moved from by then, so m_path has to be
// declared before m_fd.
ReadOnlyFile::ReadOnlyFile(QString path)
    : m_path(std::move(path))
    , m_fd(openForReading(m_path))
{
}

ReadOnlyFile::~ReadOnlyFile()
{
    ::close(m_fd);
}

// Goes on after short reads and signals, so a result below size means the end of the file.
// peMachine and sameContents count on that.
qsizetype ReadOnlyFile::read(char* buffer, qsizetype size)
{
    qsizetype got = 0;
    while (got < size) {
        const ssize_t n = ::read(m_fd, buffer + got, size_t(size - got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw SystemError::fromErrno(errno, QStringLiteral("Could not read"), m_path);
        if (n == 0)
            break;
        got += n;
    }
    return got;
}

QByteArray ReadOnlyFile::read(qsizetype size)
{
    QByteArray data(size, Qt::Uninitialized);
    // Cuts off the part that was not filled, which would otherwise be uninitialized memory.
    data.truncate(read(data.data(), size));
    return data;
}

void ReadOnlyFile::seek(qint64 offset)
{
    if (::lseek(m_fd, off_t(offset), SEEK_SET) < 0)
        throw SystemError::fromErrno(errno, QStringLiteral("Could not seek in"), m_path);
}

QString newUUID()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
}

QString join(const QString& parent, const QString& name)
{
    if (parent.endsWith(QLatin1Char('/')))
        return parent + name;
    return parent + QLatin1Char('/') + name;
}

// Works on the text alone: "a" gives ".", "/a" gives "/", "/a/b" gives "/a". A trailing slash is
// not dropped first, so "/a/b/" gives "/a/b".
QString parentOf(const QString& path)
{
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    if (slash < 0)
        return QStringLiteral(".");
    if (slash == 0)
        return QStringLiteral("/");
    return path.left(slash);
}

// Drops trailing slashes first, so "/a/b/" gives "b"; "/" stays "/".
QString lastComponent(const QString& path)
{
    QString p = path;
    while (p.size() > 1 && p.endsWith(QLatin1Char('/')))
        p.chop(1);
    if (p == QLatin1String("/"))
        return p;
    return p.mid(p.lastIndexOf(QLatin1Char('/')) + 1);
}

// Does not look at the disk beyond the current folder: links and ".." stay in the path as they
// are.
QString absoluteLocation(const QString& path)
{
    QString p = path;
    if (!p.startsWith(QLatin1Char('/')))
        p = join(QDir::currentPath(), p);
    while (p.size() > 1 && p.endsWith(QLatin1Char('/')))
        p.chop(1);
    return p;
}

bool exists(const QString& path)
{
    struct stat st;
    // lstat does not follow links, so a link that leads nowhere exists too. isDirectory and
    // isRegularFile follow them.
    return ::lstat(local(path).constData(), &st) == 0;
}

bool isDirectory(const QString& path)
{
    struct stat st;
    return ::stat(local(path).constData(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool isRegularFile(const QString& path)
{
    struct stat st;
    return ::stat(local(path).constData(), &st) == 0 && S_ISREG(st.st_mode);
}

std::optional<QString> readLink(const QString& path)
{
    char buffer[PATH_MAX + 1];
    const ssize_t n = ::readlink(local(path).constData(), buffer, PATH_MAX);
    if (n < 0)
        return std::nullopt;
    // readlink adds no terminating NUL, so the length has to be passed along.
    return QString::fromLocal8Bit(buffer, n);
}

std::optional<QString> realPath(const QString& path)
{
    char* resolved = ::realpath(local(path).constData(), nullptr);
    if (!resolved)
        return std::nullopt;
    QString result = QString::fromLocal8Bit(resolved);
    // With a null buffer realpath allocates the result itself, and the caller has to free it.
    std::free(resolved);
    return result;
}

// A file of exactly maxBytes is accepted; one byte more ends in EFBIG, which tryRead turns into
// nothing.
QByteArray read(const QString& path, qint64 maxBytes)
{
    ReadOnlyFile file(path);
    QByteArray data;
    char buffer[65536];
    // Reads past maxBytes by one buffer at most, so that an oversized file
    // is noticed.
    while (const qsizetype n = file.read(buffer, sizeof buffer)) {
        data.append(buffer, n);
        if (data.size() > maxBytes)
            throw SystemError::fromErrno(EFBIG, QStringLiteral("Could not read"), path);
    }
    return data;
}

std::optional<QByteArray> tryRead(const QString& path, qint64 maxBytes)
{
    try {
        return read(path, maxBytes);
    } catch (const SystemError&) {
        return std::nullopt;
    }
}

void writeAtomically(const QString& path, const QByteArray& data)
{
    if (!common::writeAtomically(path, data))
        throw SystemError::fromErrno(errno, QStringLiteral("Could not write"), path);
}

void makeDirectories(const QString& path)
{
    if (isDirectory(path))
        return;
    const QString parent = parentOf(path);
    // The recursion ends at "/", which is its own parent, or at "." for a relative path: "a/b"
    // makes "a" first and stops there.
    if (parent != path && !parent.isEmpty() && parent != QLatin1String("."))
        makeDirectories(parent);
    // Another process may have made the folder since the check above, so EEXIST is fine as long as
    // a folder is there.
    if (::mkdir(local(path).constData(), 0755) != 0 && !(errno == EEXIST && isDirectory(path)))
        throw SystemError::fromErrno(errno, QStringLiteral("Could not create the folder"), path);
}

std::optional<QList<FolderEntry>> listFolder(const QString& path)
{
    DIR* dir = ::opendir(local(path).constData());
    if (!dir) {
        const int error = errno;
        // A missing folder gives nothing. ENOTDIR has two cases: a path that leads through a file
        // cannot exist and gives nothing too, but a path that is itself a file is an error. The
        // errno is saved first because exists() may change it.
        if (error == ENOENT || (error == ENOTDIR && !exists(path)))
            return std::nullopt;
        throw SystemError::fromErrno(error, QStringLiteral("Could not list"), path);
    }
    QList<FolderEntry> entries;
    for (;;) {
        // readdir returns null both at the end and on failure, and only errno tells them apart. It
        // is cleared in each round because the calls in the loop may set it.
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (!entry)
            break;
        const char* name = entry->d_name;
        if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0)))
            continue;
        unsigned char type = entry->d_type;
        // Some file systems do not report the type, so it is looked up without following links.
        // What is neither link nor folder counts as a regular file; if the lookup fails, the type
        // stays DT_UNKNOWN.
        if (type == DT_UNKNOWN) {
            struct stat st;
            if (::fstatat(::dirfd(dir), name, &st, AT_SYMLINK_NOFOLLOW) == 0)
                type = S_ISLNK(st.st_mode) ? DT_LNK : S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
        }
        entries.append({QString::fromLocal8Bit(name), type});
    }
    // Saved before closedir, which may change errno.
    const int error = errno;
    ::closedir(dir);
    if (error)
        throw SystemError::fromErrno(error, QStringLiteral("Could not list"), path);
    return entries;
}

namespace {

// Copies what is left of in to out: the kernel copies where it can, plain
// reads and writes otherwise. 0 or an errno.
int copyContents(int in, int out)
{
    bool kernelCopy = true;
    for (;;) {
        if (kernelCopy) {
            // Null offsets make the kernel move the descriptors' own positions, so if it gives up
            // midway the plain loop below carries on from the same place.
            const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, size_t(1) << 30, 0);
            if (n > 0)
                continue;
            if (n == 0)
                return 0;
            if (errno == EINTR)
                continue;
            // These say that the kernel cannot copy between these two files, not that the copy is
            // broken. Other errors are final.
            if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP)
                return errno;
            kernelCopy = false;
        }
        char buffer[1 << 16];
        const ssize_t n = ::read(in, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno;
        if (n == 0)
            return 0;
        if (!common::writeAll(out, buffer, n))
            return errno;
    }
}

} // namespace

void copyFile(const QString& source, const QString& target, Sync sync)
{
    const int in = openForReading(source);
    struct stat st;
    mode_t mode = 0644;
    // Only the permission bits are taken over, not set-user-ID and the like, and the umask still
    // applies to them.
    if (::fstat(in, &st) == 0)
        mode = st.st_mode & 0777;
    // O_EXCL makes an existing target an error. It also means that the unlink after a failure can
    // only concern a file this call has created.
    const int out = ::open(local(target).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (out < 0) {
        const int e = errno;
        ::close(in);
        throw SystemError::fromErrno(e, QStringLiteral("Could not create"), target);
    }
    int error = copyContents(in, out);
    if (!error && sync == Sync::yes && ::fsync(out) != 0)
        error = errno;
    ::close(in);
    // close can report a write that failed late, so its result counts, but it does not replace an
    // earlier error.
    if (::close(out) != 0 && !error)
        error = errno;
    if (error) {
        ::unlink(local(target).constData());
        throw SystemError::fromErrno(error, QStringLiteral("Could not copy ") + source + QStringLiteral(" to"), target);
    }
}

namespace {

// Runs work(i) for i in [0, count) on up to `threads` threads, the calling
// one among them.
void inParallel(qsizetype count, int threads, const std::function<void(qsizetype)>& work)
{
    std::atomic<qsizetype> next{0};
    auto worker = [&] {
        // The atomic counter gives each index to one thread, and a thread ends when it draws one
        // past the last.
        for (qsizetype i; (i = next++) < count;)
            work(i);
    };
    std::vector<std::thread> helpers;
    try {
        // Starts at 1 because the calling thread is a worker too: 3 items with 16 threads allowed
        // start 2 helpers.
        for (int t = 1; t < threads && t < count; ++t)
            helpers.emplace_back(worker);
    } catch (const std::system_error&) {
        // Fewer threads than asked for: the work gets done all the same.
    }
    // work must not throw: an exception in a helper, or here while helpers are still joinable,
    // would end the program. flushAll therefore hands its errors out through failure.
    worker();
    // The helpers use this function's local variables, so it cannot return before they are done.
    for (std::thread& helper : helpers)
        helper.join();
}

constexpr int kFlushThreads = 16;

// Flushes each path (opened with flags); the first failure is kept.
void flushAll(const QList<QString>& paths, int flags, std::optional<SystemError>& failure)
{
    std::mutex lock;
    inParallel(paths.size(), kFlushThreads, [&](qsizetype i) {
        const int fd = ::open(local(paths[i]).constData(), flags | O_CLOEXEC);
        int error = fd < 0 ? errno : 0;
        if (fd >= 0 && ::fsync(fd) != 0)
            error = errno;
        if (fd >= 0)
            ::close(fd);
        if (error) {
            // Several threads may fail at once. The one that gets the lock first is kept, which
            // need not be the first in the list, and the remaining paths are still flushed.
            const std::lock_guard guard(lock);
            if (!failure)
                failure = SystemError::fromErrno(error, QStringLiteral("Could not flush"), paths[i]);
        }
    });
}

} // namespace

FlushList::~FlushList()
{
    // Destroying a joinable thread would end the program, and the thread still uses this object. A
    // failure is not reported from here.
    if (m_flusher.joinable())
        m_flusher.join();
}

void FlushList::addFile(const QString& path)
{
    m_files.insert(path);
    // A new file's name is stored in its folder, so the folder has to be flushed as well. The set
    // keeps it to one flush for many files.
    m_folders.insert(parentOf(path));
}

void FlushList::addFolder(const QString& path)
{
    m_folders.insert(path);
}

// The thread reads the sets without a lock, so nothing may be added between this call and flush().
// It must not be called again before flush() either, as assigning to a joinable thread ends the
// program.
void FlushList::startFlush()
{
    try {
        m_flusher = std::thread([this] { flushNow(); });
    } catch (const std::system_error&) {
        // No thread to spare: flush() does it all.
    }
}

void FlushList::flush()
{
    // The join also makes the thread's m_failure visible here. The failure is not cleared, so
    // later calls throw it again.
    if (m_flusher.joinable())
        m_flusher.join();
    else
        flushNow();
    if (m_failure)
        throw *m_failure;
}

void FlushList::flushNow()
{
    // All the files' data is sent to the disk first, in one sweep that the
    // disk can order; then each file is flushed (its data mostly written by
    // then), then the folders that name them.
    const QList<QString> files = m_files.values();
    for (const QString& path : files) {
        // A file that cannot be opened is passed over here; flushAll opens it again and records
        // the error.
        const int fd = ::open(local(path).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) {
            ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
            ::close(fd);
        }
    }
    flushAll(files, O_RDONLY | O_NOFOLLOW, m_failure);
    // After a failed file the folders are left out, since flush() throws in any case.
    if (!m_failure)
        flushAll(m_folders.values(), O_RDONLY | O_DIRECTORY, m_failure);
}

void moveFile(const QString& source, const QString& target)
{
    if (::rename(local(source).constData(), local(target).constData()) == 0)
        return;
    // EXDEV means that the target is on another file system, where rename cannot work. The source
    // is removed only after copyFile has returned, so a failed copy leaves it in place.
    if (errno != EXDEV)
        throw SystemError::fromErrno(errno, QStringLiteral("Could not move ") + source + QStringLiteral(" to"), target);
    copyFile(source, target);
    removeFile(source);
}

void removeFile(const QString& path)
{
    if (::unlink(local(path).constData()) != 0)
        throw SystemError::fromErrno(errno, QStringLiteral("Could not remove"), path);
}

void removeTreeQuietly(const QString& path)
{
    common::removePath(path);
}

bool sameContents(const QString& a, const QString& b)
{
    try {
        ReadOnlyFile fa(a), fb(b);
        struct stat sa, sb;
        // Files of different size are told apart without reading them.
        if (::fstat(fa.descriptor(), &sa) != 0 || ::fstat(fb.descriptor(), &sb) != 0 || sa.st_size != sb.st_size)
            return false;
        static constexpr qsizetype kChunk = 1 << 16;
        QByteArray ba(kChunk, Qt::Uninitialized), bb(kChunk, Qt::Uninitialized);
        for (;;) {
            const qsizetype na = fa.read(ba.data(), kChunk);
            const qsizetype nb = fb.read(bb.data(), kChunk);
            // Both reads fill the block unless the file ends, so the counts differ only if a file
            // has changed since the size check. Two empty reads compare equal and end the loop
            // with true.
            if (na != nb || std::memcmp(ba.constData(), bb.constData(), size_t(na)) != 0)
                return false;
            if (na == 0)
                return true;
        }
    } catch (const SystemError&) {
        // A file that cannot be opened or read counts as different.
        return false;
    }
}

RemoveOnExit::~RemoveOnExit()
{
    // An empty path means that there is nothing to remove. The result of unlink is ignored, so a
    // file that is already gone does not matter.
    if (!m_path.isEmpty())
        ::unlink(local(m_path).constData());
}

} // namespace prefixprep::files
