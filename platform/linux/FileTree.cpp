// Folder trees through descriptors: the reflink copy of a folder, its
// removal and a walk, none of which follows a symbolic link.
//
// Each walk keeps a stack of open folders. A deep tree would need one
// descriptor per level (two for a copy); past a bound the shallowest are
// closed and reopened on the way back up through "..", checked against the
// device and inode they had, so the depth of a tree never runs the process
// out of descriptors and no path is ever longer than one name.

#include "platform/FileTree.h"

#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/openat2.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace platform {

namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// Folder descriptors a stack keeps open before it closes the shallowest.
constexpr size_t kOpenLimit = 48;
// What a copy without shared data leaves free on the file system at least:
// this much, and a twentieth of the data copied.
constexpr qint64 kReserveBytes = 64LL * 1024 * 1024;

struct Item {
    std::string name;
    unsigned char type = DT_UNKNOWN;
};

int closeKeepingErrno(int fd)
{
    const int saved = errno;
    if (fd >= 0)
        ::close(fd);
    errno = saved;
    return -1;
}

// The names in the folder (not "." and ".."), in the folder's own order.
bool listFolder(int fd, std::vector<Item>& out)
{
    out.clear();
    const int own = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (own < 0)
        return false;
    DIR* dir = ::fdopendir(own);
    if (!dir) {
        closeKeepingErrno(own);
        return false;
    }
    errno = 0;
    while (dirent* e = ::readdir(dir)) {
        if (e->d_name[0] == '.' && (e->d_name[1] == 0 || (e->d_name[1] == '.' && e->d_name[2] == 0)))
            continue;
        out.push_back({e->d_name, e->d_type});
        errno = 0;
    }
    const int error = errno;
    ::closedir(dir);
    errno = error;
    return error == 0;
}

// The entry's type without following a link: DT_* from the listing, asked
// of the file system when the listing did not say.
unsigned char typeOf(int folderFd, const Item& item)
{
    if (item.type != DT_UNKNOWN)
        return item.type;
    struct stat st {};
    if (::fstatat(folderFd, item.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return DT_UNKNOWN;
    return IFTODT(st.st_mode);
}

// A stack of open folders, bounded in descriptors (see the top of the file).
class FolderStack {
public:
    struct Frame {
        int fd = -1;
        struct stat st {};
        std::string name;               // in the parent
        std::vector<Item> items;
        size_t next = 0;
    };

    FolderStack() = default;
    FolderStack(const FolderStack&) = delete;
    FolderStack& operator=(const FolderStack&) = delete;
    ~FolderStack()
    {
        for (Frame& f : m_frames)
            if (f.fd >= 0)
                ::close(f.fd);
    }

    // Takes the descriptor over. False (descriptor closed) when it cannot be
    // looked at.
    bool push(int fd, std::string name)
    {
        Frame f;
        f.fd = fd;
        f.name = std::move(name);
        if (::fstat(fd, &f.st) != 0)
            return closeKeepingErrno(fd), false;
        m_frames.push_back(std::move(f));
        while (m_frames.size() - m_lowOpen > kOpenLimit) {
            ::close(m_frames[m_lowOpen].fd);
            m_frames[m_lowOpen].fd = -1;
            ++m_lowOpen;
        }
        return true;
    }

    // Closes the top folder; the one below is open afterwards. False when it
    // had been closed and what ".." leads to now is not that folder any more
    // (the tree was moved about meanwhile).
    bool pop()
    {
        Frame& child = m_frames.back();
        if (m_frames.size() >= 2) {
            Frame& parent = m_frames[m_frames.size() - 2];
            if (parent.fd < 0) {
                const int fd = ::openat(child.fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
                struct stat st {};
                if (fd < 0 || ::fstat(fd, &st) != 0 || st.st_dev != parent.st.st_dev || st.st_ino != parent.st.st_ino) {
                    closeKeepingErrno(fd);
                    errno = ESTALE;
                    return false;
                }
                parent.fd = fd;
                m_lowOpen = m_frames.size() - 2;
            }
        }
        ::close(child.fd);
        m_frames.pop_back();
        return true;
    }

    Frame& top() { return m_frames.back(); }
    size_t depth() const { return m_frames.size(); }
    bool empty() const { return m_frames.empty(); }

private:
    std::vector<Frame> m_frames;
    size_t m_lowOpen = 0;   // frames below this index have their descriptor closed
};

// Opens a folder in a way that works even when its owner took away its own
// read or search right (the owner may give it back). -1 with errno.
int openFolderForcing(int parentFd, const char* name)
{
    int fd = ::openat(parentFd, name, kFolderFlags);
    if (fd >= 0 || errno != EACCES)
        return fd;
    const int path = ::openat(parentFd, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st {};
    if (path < 0 || ::fstat(path, &st) != 0 || !S_ISDIR(st.st_mode))
        return closeKeepingErrno(path);
    char magic[64];
    std::snprintf(magic, sizeof magic, "/proc/self/fd/%d", path);
    // The descriptor's own inode: the name in the folder is not looked up again.
    const bool changed = ::chmod(magic, (st.st_mode & 07777) | S_IRWXU) == 0;
    ::close(path);
    if (!changed) {
        errno = EACCES;
        return -1;
    }
    return ::openat(parentFd, name, kFolderFlags);
}

// ---- data ---------------------------------------------------------------

bool writeAll(int out, const char* data, size_t size, off_t offset)
{
    while (size > 0) {
        const ssize_t n = ::pwrite(out, data, size, offset);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<size_t>(n);
        offset += n;
    }
    return true;
}

// Copies [from, to) of in to the same place in out.
bool copyRange(int in, int out, off_t from, off_t to)
{
    bool kernelCopy = true;
    while (from < to) {
        if (kernelCopy) {
            loff_t inOff = from, outOff = from;
            const ssize_t n = ::copy_file_range(in, &inOff, out, &outOff, static_cast<size_t>(to - from), 0);
            if (n > 0) {
                from += n;
                continue;
            }
            if (n == 0)
                return errno = EIO, false;   // the source is shorter than it said
            if (errno == EINTR)
                continue;
            if (errno != EXDEV && errno != ENOSYS && errno != EOPNOTSUPP && errno != EINVAL)
                return false;
            kernelCopy = false;
        }
        char buf[1 << 16];
        const ssize_t n = ::pread(in, buf, static_cast<size_t>(std::min<off_t>(to - from, sizeof buf)), from);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return n == 0 ? (errno = EIO, false) : false;
        if (!writeAll(out, buf, static_cast<size_t>(n), from))
            return false;
        from += n;
    }
    return true;
}

// Copies size bytes of in to out, both from offset 0 whatever their file
// positions, skipping holes; out ends up exactly size bytes long.
bool copyData(int in, int out, off_t size)
{
    off_t pos = 0;
    while (pos < size) {
        off_t data = ::lseek(in, pos, SEEK_DATA);
        if (data < 0) {
            if (errno == ENXIO)
                break;   // only a hole is left
            data = pos;  // holes unknown here: copy it all
        }
        if (data >= size)
            break;
        off_t hole = ::lseek(in, data, SEEK_HOLE);
        if (hole < 0 || hole > size)
            hole = size;
        if (!copyRange(in, out, data, hole))
            return false;
        pos = hole;
    }
    return ::ftruncate(out, size) == 0;
}

bool ignorableAttributeError(int error)
{
    return error == ENOTSUP || error == EOPNOTSUPP || error == EPERM;
}

// Copies the "user." extended attributes (where Wine keeps DOS attributes).
bool copyUserAttributes(int in, int out)
{
    char names[4096];
    const ssize_t n = ::flistxattr(in, names, sizeof names);
    if (n <= 0)
        return n == 0 || ignorableAttributeError(errno) || errno == ERANGE;
    for (const char* name = names; name < names + n; name += std::strlen(name) + 1) {
        if (std::strncmp(name, "user.", 5) != 0)
            continue;
        char value[65536];
        const ssize_t size = ::fgetxattr(in, name, value, sizeof value);
        if (size < 0)
            continue;
        if (::fsetxattr(out, name, value, static_cast<size_t>(size), 0) != 0 && !ignorableAttributeError(errno))
            return false;
    }
    return true;
}

// ---- the copy -----------------------------------------------------------

class Cloner {
public:
    Cloner(const CloneOptions& options, int sourceRoot) : m_options(options), m_sourceRoot(sourceRoot) {}

    CloneOutcome run(int sourceFd, int targetFd)
    {
        if (!m_source.push(sourceFd, {}))
            return closeKeepingErrno(targetFd), fail(errno);
        if (!m_target.push(targetFd, {}))
            return fail(errno);
        if (!listFolder(m_source.top().fd, m_source.top().items))
            return fail(errno);
        if (!copyUserAttributes(m_source.top().fd, m_target.top().fd))
            return fail(errno);
        while (!m_source.empty()) {
            FolderStack::Frame& folder = m_source.top();
            if (folder.next < folder.items.size()) {
                const Item item = folder.items[folder.next++];
                if (!entry(item))
                    return fail(errno);
                continue;
            }
            // The folder is complete: its own status last, so that its
            // time is not changed by the entries made in it.
            if (!finishFolder(folder.st, m_target.top().fd))
                return fail(errno);
            if (m_source.depth() == 1)
                break;
            if (!m_source.pop() || !m_target.pop())
                return fail(errno);
        }
        return m_outcome;
    }

private:
    CloneOutcome fail(int error)
    {
        m_outcome.error = error ? error : EIO;
        return m_outcome;
    }

    void made()
    {
        ++m_outcome.entries;
        if (m_options.progress)
            m_options.progress(m_outcome);
    }

    bool keepOwner(const struct stat& st, int fd, const char* name)
    {
        if (st.st_uid == m_ownUid && st.st_gid == m_ownGid)
            return true;
        const int r = name ? ::fchownat(fd, name, st.st_uid, st.st_gid, AT_SYMLINK_NOFOLLOW)
                           : ::fchown(fd, st.st_uid, st.st_gid);
        // Not ours to give away: the copy belongs to the one who makes it.
        return r == 0 || errno == EPERM;
    }

    bool finishFolder(const struct stat& st, int fd)
    {
        const timespec times[2] = {st.st_atim, st.st_mtim};
        return keepOwner(st, fd, nullptr) && ::fchmod(fd, st.st_mode & 07777) == 0 && ::futimens(fd, times) == 0;
    }

    bool entry(const Item& item)
    {
        const int from = m_source.top().fd;
        const int to = m_target.top().fd;
        const char* name = item.name.c_str();
        switch (typeOf(from, item)) {
        case DT_DIR:
            return folder(from, to, item.name);
        case DT_REG:
            return file(from, to, name);
        case DT_LNK:
            return link(from, to, name);
        case DT_FIFO:
        case DT_SOCK:
            return node(from, to, name);
        case DT_UNKNOWN:
            return errno == ENOENT;   // gone since the listing
        default:
            ++m_outcome.skipped;     // device nodes
            return true;
        }
    }

    bool folder(int from, int to, const std::string& name)
    {
        const int in = ::openat(from, name.c_str(), kFolderFlags);
        if (in < 0)
            return false;
        if (::mkdirat(to, name.c_str(), S_IRWXU) != 0)
            return closeKeepingErrno(in), false;
        const int out = ::openat(to, name.c_str(), kFolderFlags);
        if (out < 0)
            return closeKeepingErrno(in), false;
        if (!m_source.push(in, name))
            return closeKeepingErrno(out), false;
        if (!m_target.push(out, name))
            return false;
        made();
        return listFolder(in, m_source.top().items) && copyUserAttributes(in, out);
    }

    bool file(int from, int to, const char* name)
    {
        // Non-blocking: should the entry have become a FIFO, opening it
        // must not wait for a writer.
        const int in = ::openat(from, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (in < 0)
            return false;
        struct stat st {};
        if (::fstat(in, &st) != 0)
            return closeKeepingErrno(in), false;
        if (!S_ISREG(st.st_mode)) {
            ::close(in);
            return S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode) ? node(from, to, name) : (errno = ESTALE, false);
        }
        const int out = ::openat(to, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
        if (out < 0)
            return closeKeepingErrno(in), false;
        bool ok = data(in, out, st);
        const timespec times[2] = {st.st_atim, st.st_mtim};
        ok = ok && keepOwner(st, out, nullptr) && copyUserAttributes(in, out) && ::fchmod(out, st.st_mode & 07777) == 0 &&
             ::futimens(out, times) == 0;
        const int error = errno;
        ::close(in);
        ok = (::close(out) == 0) && ok;
        errno = error;
        if (ok)
            made();
        return ok;
    }

    bool data(int in, int out, const struct stat& st)
    {
        if (st.st_size == 0)
            return true;
        if (m_reflinks) {
            if (::ioctl(out, FICLONE, in) == 0) {
                ++m_outcome.shared;
                return true;
            }
            if (errno != EOPNOTSUPP && errno != ENOTTY && errno != EXDEV && errno != EINVAL && errno != ENOSYS)
                return false;
            // This file system cannot share data: copy from now on, if
            // there is room for it.
            m_reflinks = false;
        }
        if (!roomForCopies(out))
            return false;
        if (!copyData(in, out, st.st_size))
            return false;
        ++m_outcome.copied;
        return true;
    }

    // Asked once, when the first file has to be copied: the target's file
    // system must hold every byte of the source's files and the reserve.
    bool roomForCopies(int targetFd)
    {
        if (m_roomChecked)
            return true;
        m_roomChecked = true;
        qint64 bytes = 0;
        bool readable = true;
        WalkCallbacks sum;
        sum.entry = [&bytes](const WalkEntry& e) {
            struct stat st {};
            if (::fstatat(e.folderFd, e.name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
                bytes += std::min<qint64>(static_cast<qint64>(st.st_blocks) * 512, st.st_size);
        };
        sum.unreadable = [&readable](const std::vector<QByteArray>&, int) { readable = false; };
        walkFolder(m_sourceRoot, sum);
        struct statvfs fs {};
        if (::fstatvfs(targetFd, &fs) != 0)
            return false;
        const qint64 free = static_cast<qint64>(fs.f_bavail) * static_cast<qint64>(fs.f_frsize);
        if (!readable || free < bytes + std::max(kReserveBytes, bytes / 20)) {
            errno = ENOSPC;
            return false;
        }
        return true;
    }

    bool link(int from, int to, const char* name)
    {
        struct stat st {};
        if (::fstatat(from, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            return false;
        std::string target(static_cast<size_t>(std::max<off_t>(st.st_size, 0)) + 1, '\0');
        const ssize_t n = ::readlinkat(from, name, target.data(), target.size());
        if (n < 0)
            return false;
        if (static_cast<size_t>(n) >= target.size())
            return errno = ESTALE, false;   // changed since it was looked at
        target.resize(static_cast<size_t>(n));
        const timespec times[2] = {st.st_atim, st.st_mtim};
        if (::symlinkat(target.c_str(), to, name) != 0 || !keepOwner(st, to, name) ||
            ::utimensat(to, name, times, AT_SYMLINK_NOFOLLOW) != 0)
            return false;
        made();
        return true;
    }

    bool node(int from, int to, const char* name)
    {
        struct stat st {};
        if (::fstatat(from, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            return false;
        const timespec times[2] = {st.st_atim, st.st_mtim};
        if (::mknodat(to, name, (st.st_mode & S_IFMT) | (st.st_mode & 07777), 0) != 0 || !keepOwner(st, to, name) ||
            ::fchmodat(to, name, st.st_mode & 07777, 0) != 0 || ::utimensat(to, name, times, AT_SYMLINK_NOFOLLOW) != 0)
            return false;
        made();
        return true;
    }

    const CloneOptions& m_options;
    int m_sourceRoot;
    FolderStack m_source;
    FolderStack m_target;
    CloneOutcome m_outcome;
    bool m_reflinks = true;
    bool m_roomChecked = false;
    const uid_t m_ownUid = ::geteuid();
    const gid_t m_ownGid = ::getegid();
};

// The folder holding path, opened, and path's last name; -1 on failure.
int openParent(const QString& path, QByteArray& leaf)
{
    const QFileInfo info(path);
    leaf = QFile::encodeName(info.fileName());
    if (leaf.isEmpty() || leaf == "." || leaf == "..")
        return errno = EINVAL, -1;
    return ::open(QFile::encodeName(info.absolutePath()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

} // namespace

int openFolderAt(int parentFd, const char* name)
{
    return ::openat(parentFd, name, kFolderFlags);
}

namespace {

// Whether path below the folder top, followed by the kernel through every
// link on the way and at its end, stays beneath top. A path that ends at a
// missing name or in a loop of links reaches nothing: it stays.
bool resolvesBeneath(int top, const QByteArray& path)
{
    open_how how{};
    how.flags = O_PATH | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    for (int attempt = 0; attempt < 3; ++attempt) {
        const long fd = ::syscall(SYS_openat2, top, path.constData(), &how, sizeof how);
        if (fd >= 0) {
            ::close(static_cast<int>(fd));
            return true;
        }
        if (errno != EAGAIN)   // EAGAIN: a rename raced the lookup
            break;
    }
    return errno == ENOENT || errno == ENOTDIR || errno == ELOOP;
}

// Whether a relative link's target, taken by its names from the folder
// that holds the link (depth folders below the top), never climbs above
// the top.
bool namesStayBeneath(size_t depth, const QByteArray& target)
{
    qint64 level = static_cast<qint64>(depth);
    for (const QByteArray& name : target.split('/')) {
        if (name.isEmpty() || name == ".")
            continue;
        level += name == ".." ? -1 : 1;
        if (level < 0)
            return false;
    }
    return true;
}

} // namespace

std::optional<QByteArray> linkLeaving(const QString& folder)
{
    const int top = ::open(QFile::encodeName(folder).constData(), kFolderFlags);
    if (top < 0)
        return QByteArray(".");
    std::optional<QByteArray> leaving;
    const auto joined = [](const std::vector<QByteArray>& parts) {
        QByteArray path;
        for (const QByteArray& part : parts)
            path += (path.isEmpty() ? "" : "/") + part;
        return path;
    };
    WalkCallbacks callbacks;
    callbacks.entry = [&](const WalkEntry& e) {
        struct stat st {};
        if (leaving || ::fstatat(e.folderFd, e.name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode))
            return;
        QByteArray target(PATH_MAX, Qt::Uninitialized);
        const ssize_t n = ::readlinkat(e.folderFd, e.name, target.data(), static_cast<size_t>(target.size()));
        target.truncate(n > 0 ? n : 0);
        const QByteArray path = joined(e.parts);
        if (n <= 0 || n >= PATH_MAX || target.startsWith('/') || !namesStayBeneath(e.parts.size() - 1, target)
            || !resolvesBeneath(top, path))
            leaving = path;
    };
    callbacks.enter = [&](const std::vector<QByteArray>&) { return !leaving; };
    callbacks.unreadable = [&](const std::vector<QByteArray>& parts, int) {
        if (!leaving)
            leaving = parts.empty() ? QByteArray(".") : joined(parts);
    };
    walkFolder(top, callbacks);
    ::close(top);
    return leaving;
}

bool copyFileData(int in, int out, off_t size)
{
    return copyData(in, out, size);
}

CloneOutcome cloneFolder(const QString& source, const QString& target, const CloneOptions& options)
{
    CloneOutcome outcome;
    const int sourceFd = ::open(QFile::encodeName(source).constData(), kFolderFlags);
    if (sourceFd < 0)
        return outcome.error = errno, outcome;
    QByteArray leaf;
    const int parent = openParent(target, leaf);
    if (parent < 0) {
        outcome.error = errno;
        ::close(sourceFd);
        return outcome;
    }
    if (::mkdirat(parent, leaf.constData(), S_IRWXU) != 0) {
        outcome.error = errno;
        ::close(sourceFd);
        ::close(parent);
        return outcome;
    }
    const int targetFd = ::openat(parent, leaf.constData(), kFolderFlags);
    ::close(parent);
    if (targetFd < 0) {
        outcome.error = errno;
        ::close(sourceFd);
        removeFolder(target);
        return outcome;
    }
    // The walk works on its own descriptor of the source; this one stays for
    // the size count of a copy without shared data.
    const int walkFd = ::fcntl(sourceFd, F_DUPFD_CLOEXEC, 0);
    Cloner cloner(options, sourceFd);
    outcome = walkFd < 0 ? CloneOutcome{errno} : cloner.run(walkFd, targetFd);
    if (walkFd < 0)
        ::close(targetFd);
    ::close(sourceFd);
    if (outcome.error != 0)
        removeFolder(target);
    return outcome;
}

bool removeFolder(const QString& path, const RemoveOptions& options)
{
    QByteArray leaf;
    const int parent = openParent(path, leaf);
    if (parent < 0)
        return errno == ENOENT;
    struct stat st {};
    if (::fstatat(parent, leaf.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        const bool gone = errno == ENOENT;
        ::close(parent);
        return gone;
    }
    if (!S_ISDIR(st.st_mode)) {
        const bool ok = ::unlinkat(parent, leaf.constData(), 0) == 0;
        ::close(parent);
        return ok;
    }
    bool ok = true;
    {
        FolderStack stack;
        const auto enter = [&stack, &options]() {
            FolderStack::Frame& f = stack.top();
            // Its entries can only go when the folder is writable to its owner.
            if ((f.st.st_mode & S_IRWXU) != S_IRWXU)
                ::fchmod(f.fd, (f.st.st_mode & 07777) | S_IRWXU);
            if (!listFolder(f.fd, f.items))
                return false;
            if (options.listed)
                options.listed(f.fd, static_cast<int>(stack.depth()) - 1);
            return true;
        };
        const int root = openFolderForcing(parent, leaf.constData());
        ok = root >= 0 && stack.push(root, leaf.toStdString()) && enter();
        while (ok) {
            FolderStack::Frame& f = stack.top();
            if (f.next < f.items.size()) {
                const Item item = f.items[f.next++];
                const char* name = item.name.c_str();
                if (typeOf(f.fd, item) != DT_DIR) {
                    ok = ::unlinkat(f.fd, name, 0) == 0 || errno == ENOENT;
                    continue;
                }
                const int fd = openFolderForcing(f.fd, name);
                if (fd < 0) {
                    // Replaced by something else since the listing (a link
                    // put in its place is removed, never followed), or gone.
                    if (errno == ELOOP || errno == ENOTDIR)
                        ok = ::unlinkat(f.fd, name, 0) == 0 || errno == ENOENT;
                    else
                        ok = errno == ENOENT;
                    continue;
                }
                ok = stack.push(fd, item.name) && enter();
                continue;
            }
            if (stack.depth() == 1)
                break;
            const std::string name = f.name;
            ok = stack.pop();
            if (!ok)
                break;
            const int folder = stack.top().fd;
            if (::unlinkat(folder, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
                // It became a link after its entries had gone: that goes.
                ok = errno == ENOTDIR && ::unlinkat(folder, name.c_str(), 0) == 0;
            }
        }
        // The stack closes its descriptors here, the top folder's among them.
    }
    ok = ok && (::unlinkat(parent, leaf.constData(), AT_REMOVEDIR) == 0 || errno == ENOENT);
    ::close(parent);
    return ok;
}

void walkFolder(int folderFd, const WalkCallbacks& callbacks)
{
    const int own = ::fcntl(folderFd, F_DUPFD_CLOEXEC, 0);
    if (own < 0)
        return;
    FolderStack stack;
    std::vector<QByteArray> parts;
    if (!stack.push(own, {}))
        return;
    if (!listFolder(stack.top().fd, stack.top().items)) {
        if (callbacks.unreadable)
            callbacks.unreadable(parts, errno);
        return;
    }
    while (!stack.empty()) {
        FolderStack::Frame& f = stack.top();
        if (f.next < f.items.size()) {
            const Item item = f.items[f.next++];
            parts.emplace_back(item.name.data(), static_cast<qsizetype>(item.name.size()));
            const unsigned char type = typeOf(f.fd, item);
            if (type != DT_DIR) {
                if (callbacks.entry)
                    callbacks.entry(WalkEntry{parts, f.fd, item.name.c_str(), type});
                parts.pop_back();
                continue;
            }
            if (callbacks.enter && !callbacks.enter(parts)) {
                parts.pop_back();
                continue;
            }
            const int fd = openFolderForcing(f.fd, item.name.c_str());
            const bool pushed = fd >= 0 && stack.push(fd, item.name);
            if (!pushed || !listFolder(stack.top().fd, stack.top().items)) {
                const int error = errno;
                if (pushed && !stack.pop())
                    return;
                if (error != ENOENT && callbacks.unreadable)
                    callbacks.unreadable(parts, error);
                parts.pop_back();
            }
            continue;
        }
        if (stack.depth() == 1)
            break;
        if (!stack.pop()) {
            if (callbacks.unreadable)
                callbacks.unreadable(parts, errno);
            return;
        }
        parts.pop_back();
    }
}

} // namespace platform
