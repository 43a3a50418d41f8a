#include "sandbox/NameRule.h"

#include "sandbox/Detached.h"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/openat2.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

// Newer than some kernel headers; the kernels that have Landlock ABI 2 have them.
#ifndef SECCOMP_FILTER_FLAG_WAIT_KILLABLE_RECV
#define SECCOMP_FILTER_FLAG_WAIT_KILLABLE_RECV (1UL << 5)
#endif
#ifndef SECCOMP_ADDFD_FLAG_SEND
#define SECCOMP_ADDFD_FLAG_SEND (1UL << 1)
#endif
#ifndef SYS_openat2
#define SYS_openat2 437
#endif

namespace {

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the filter reads the low half of an argument at its own offset");

// The system calls are those of the architecture the program is built for.
// A call of another ABI on the same kernel (i386 or x32 on x86_64) never
// matches the filter and is never seen by the helper: it goes to the kernel,
// where the read-only mount refuses it in the folder.
#if defined(__x86_64__)
constexpr uint32_t kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr uint32_t kArch = AUDIT_ARCH_AARCH64;
#else
#error "the name rule knows the system calls of x86_64 and aarch64"
#endif

// Opening with one of these flags can make or change a file; an open for
// reading alone never reaches the helper.
constexpr uint32_t kChangingOpen = O_WRONLY | O_RDWR | O_CREAT | O_TRUNC;

struct Watched {
    long nr;
    int flagsArgument;   // the open flags' argument; -1: every call
};

// The calls by which a file of an allowed name is made, written, renamed or
// removed. The rest (links, folders, device nodes, truncate by path, ...)
// need no exception: the read-only mount refuses them in the folder.
constexpr Watched kWatched[] = {
#ifdef SYS_open
    {SYS_open, 1},
#endif
    {SYS_openat, 2},
#ifdef SYS_creat
    {SYS_creat, -1},
#endif
    {SYS_openat2, -1},   // its flags lie in memory
#ifdef SYS_rename
    {SYS_rename, -1},
#endif
#ifdef SYS_renameat
    {SYS_renameat, -1},
#endif
    {SYS_renameat2, -1},
#ifdef SYS_unlink
    {SYS_unlink, -1},
#endif
    {SYS_unlinkat, -1},
};

constexpr char kReady = 'y';

std::vector<sock_filter> filterProgram()
{
    // Layout: the architecture test, one comparison per watched call, the
    // two answers, then per call with a flags argument a block that tests
    // the flags and answers itself (classic BPF jumps only forward).
    constexpr size_t kCalls = std::size(kWatched);
    const size_t allow = 3 + kCalls;
    const size_t notify = allow + 1;
    auto offset = [](size_t from, size_t to) { return static_cast<uint8_t>(to - from - 1); };

    std::vector<sock_filter> p;
    p.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
    p.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 0, offset(1, allow)));
    p.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
    size_t block = notify + 1;
    for (const Watched& w : kWatched) {
        const size_t at = p.size();
        const size_t target = w.flagsArgument < 0 ? notify : block;
        if (w.flagsArgument >= 0)
            block += 4;
        p.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(w.nr), offset(at, target), 0));
    }
    p.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    p.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF));
    for (const Watched& w : kWatched) {
        if (w.flagsArgument < 0)
            continue;
        p.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS,
                             static_cast<uint32_t>(offsetof(seccomp_data, args) + 8 * static_cast<size_t>(w.flagsArgument))));
        p.push_back(BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, kChangingOpen, 0, 1));
        p.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF));
        p.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    }
    return p;
}

class Fd {
public:
    explicit Fd(int fd = -1) : m_fd(fd) {}
    ~Fd()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return m_fd; }
    bool ok() const { return m_fd >= 0; }

private:
    int m_fd;
};

// A one-byte message with room for one descriptor.
struct FdMessage {
    char byte = kReady;
    iovec iov{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};

    FdMessage()
    {
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
    }
    FdMessage(const FdMessage&) = delete;
    FdMessage& operator=(const FdMessage&) = delete;
};

bool sendFd(int socket, int fd)
{
    FdMessage m;
    cmsghdr* c = CMSG_FIRSTHDR(&m.msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
    return ::sendmsg(socket, &m.msg, MSG_NOSIGNAL) == 1;
}

int receiveFd(int socket)
{
    FdMessage m;
    if (::recvmsg(socket, &m.msg, MSG_CMSG_CLOEXEC) != 1)
        return -1;
    const cmsghdr* c = CMSG_FIRSTHDR(&m.msg);
    if (!c || c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS || c->cmsg_len != CMSG_LEN(sizeof(int)))
        return -1;
    int fd = -1;
    std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
    return fd;
}

// The standard streams on the null device (nobody reads the helper), every
// other inherited descriptor but those in keep closed: the helper outlives
// the command and must not hold its pipes open.
struct Folder {
    int fd;
    dev_t dev;
    ino_t ino;
    std::vector<std::string> endings;
};

// What the helper answers to one call.
struct Answer {
    bool goOn = true;   // the kernel does the call as it stands
    int error = 0;      // else: the call's errno (0: it worked)
    int fd = -1;        // and for an open, the file to hand over
    bool cloexec = false;
};

Answer failed(int error)
{
    Answer a;
    a.goOn = false;
    a.error = error;
    return a;
}

Answer done()
{
    return failed(0);
}

class Supervisor {
public:
    Supervisor(int listener, std::vector<Folder> folders) : m_listener(listener), m_folders(std::move(folders)) {}

    int run()
    {
        seccomp_notif_sizes sizes{};
        if (::syscall(SYS_seccomp, SECCOMP_GET_NOTIF_SIZES, 0, &sizes) != 0)
            return 1;
        // The kernel may know longer records than these headers.
        std::vector<char> buffer(std::max<size_t>(sizes.seccomp_notif, sizeof(seccomp_notif)));
        auto* call = reinterpret_cast<seccomp_notif*>(buffer.data());
        for (;;) {
            pollfd p{m_listener, POLLIN, 0};
            if (::poll(&p, 1, -1) < 0) {
                if (errno == EINTR)
                    continue;
                return 1;
            }
            if (!(p.revents & POLLIN)) {
                // No process uses the filter any more.
                if (p.revents & (POLLHUP | POLLERR | POLLNVAL))
                    return 0;
                continue;
            }
            std::fill(buffer.begin(), buffer.end(), 0);
            if (::ioctl(m_listener, SECCOMP_IOCTL_NOTIF_RECV, call) != 0) {
                // ENOENT: the caller went away before we took its call.
                if (errno == EINTR || errno == ENOENT)
                    continue;
                return 1;
            }
            reply(call->id, decide(*call));
        }
    }

private:
    struct Place {
        const Folder* folder = nullptr;
        std::string name;
    };

    Answer decide(const seccomp_notif& n)
    {
        if (n.data.arch != kArch)
            return {};
        const auto* a = n.data.args;
        auto fdArg = [](uint64_t v) { return static_cast<int>(static_cast<uint32_t>(v)); };
        auto intArg = [](uint64_t v) { return static_cast<unsigned>(v); };
        switch (n.data.nr) {
#ifdef SYS_open
        case SYS_open:
            return open(n, AT_FDCWD, a[0], intArg(a[1]), a[2]);
#endif
        case SYS_openat:
            return open(n, fdArg(a[0]), a[1], intArg(a[2]), a[3]);
#ifdef SYS_creat
        case SYS_creat:
            return open(n, AT_FDCWD, a[0], O_CREAT | O_WRONLY | O_TRUNC, a[1]);
#endif
        case SYS_openat2: {
            // Only the first form of its record, and no resolve flags: the
            // helper resolves as openat does. Anything else is the kernel's.
            open_how how{};
            if (a[3] != sizeof how || !readMemory(n.pid, a[2], &how, sizeof how) || how.resolve != 0 || how.flags > UINT32_MAX)
                return {};
            return open(n, fdArg(a[0]), a[1], static_cast<unsigned>(how.flags), how.mode);
        }
#ifdef SYS_rename
        case SYS_rename:
            return rename(n, AT_FDCWD, a[0], AT_FDCWD, a[1], 0);
#endif
#ifdef SYS_renameat
        case SYS_renameat:
            return rename(n, fdArg(a[0]), a[1], fdArg(a[2]), a[3], 0);
#endif
        case SYS_renameat2:
            return rename(n, fdArg(a[0]), a[1], fdArg(a[2]), a[3], intArg(a[4]));
#ifdef SYS_unlink
        case SYS_unlink:
            return unlink(n, AT_FDCWD, a[0], 0);
#endif
        case SYS_unlinkat:
            return unlink(n, fdArg(a[0]), a[1], intArg(a[2]));
        default:
            return {};
        }
    }

    Answer open(const seccomp_notif& n, int dirfd, uint64_t path, unsigned flags, uint64_t mode)
    {
        // O_PATH ignores the other flags; O_TMPFILE makes a file without a
        // name. Neither is the rule's business.
        if ((flags & O_PATH) || (flags & O_TMPFILE) == O_TMPFILE)
            return {};
        const Place place = locate(n.pid, dirfd, path);
        if (!place.folder)
            return {};
        const char* name = place.name.c_str();
        // Only a plain file that has no other name can be written: a second
        // name could be one of the folder's programs.
        struct stat st {};
        if (::fstatat(place.folder->fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
            if (!S_ISREG(st.st_mode) || st.st_nlink != 1)
                return failed(EACCES);
        } else if (errno != ENOENT || !(flags & O_CREAT)) {
            return failed(errno);
        }
        if (!stillWaiting(n.id))
            return failed(ENOENT);
        // A text file needs no set-id or sticky bit.
        const mode_t m = (flags & O_CREAT) ? static_cast<mode_t>(mode & 0777) & ~umaskOf(n.pid) : 0;
        const int fd = ::openat(place.folder->fd, name, static_cast<int>(flags & ~O_CLOEXEC) | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, m);
        if (fd < 0)
            return failed(errno);
        Answer a = done();
        a.fd = fd;
        a.cloexec = flags & O_CLOEXEC;
        return a;
    }

    Answer rename(const seccomp_notif& n, int fromDir, uint64_t fromPath, int toDir, uint64_t toPath, unsigned flags)
    {
        // RENAME_WHITEOUT (which makes a device node) stays the kernel's.
        if (flags & ~static_cast<unsigned>(RENAME_NOREPLACE | RENAME_EXCHANGE))
            return {};
        const Place from = locate(n.pid, fromDir, fromPath);
        if (!from.folder)
            return {};
        const Place to = locate(n.pid, toDir, toPath);
        if (to.folder != from.folder)
            return {};
        const int fd = from.folder->fd;
        struct stat st {};
        if (::fstatat(fd, from.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            return failed(errno);
        if (!S_ISREG(st.st_mode))
            return failed(EACCES);
        if (::fstatat(fd, to.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ? !S_ISREG(st.st_mode) : errno != ENOENT)
            return failed(EACCES);
        if (!stillWaiting(n.id))
            return failed(ENOENT);
        if (::renameat2(fd, from.name.c_str(), fd, to.name.c_str(), flags) != 0)
            return failed(errno);
        return done();
    }

    Answer unlink(const seccomp_notif& n, int dirfd, uint64_t path, unsigned flags)
    {
        // Removing a folder (AT_REMOVEDIR) stays the kernel's.
        if (flags != 0)
            return {};
        const Place place = locate(n.pid, dirfd, path);
        if (!place.folder)
            return {};
        if (!stillWaiting(n.id))
            return failed(ENOENT);
        if (::unlinkat(place.folder->fd, place.name.c_str(), 0) != 0)
            return failed(errno);
        return done();
    }

    // The rule's folder that holds the path's last part as the calling
    // thread sees it (from its working folder or dirfd), and that last part.
    // No folder when the name has no allowed ending (checked first: most
    // calls end here), the path cannot be read or ends in "/", ".", "..",
    // or its folder cannot be resolved. Magic links (/proc/self/fd/N, ...)
    // are not followed: the helper would find its own.
    Place locate(pid_t pid, int dirfd, uint64_t address)
    {
        Place place;
        std::string path;
        if (!readPath(pid, address, path) || path.empty() || path.back() == '/')
            return place;
        const size_t slash = path.rfind('/');
        std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
        if (name == "." || name == ".." || !anyAllowed(name))
            return place;
        const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
        // A relative path starts where the thread stands or at its dirfd.
        const bool relative = path[0] != '/';
        const std::string where = "/proc/" + std::to_string(pid) + (dirfd == AT_FDCWD ? "/cwd" : "/fd/" + std::to_string(dirfd));
        const Fd start(relative ? ::open(where.c_str(), O_PATH | O_CLOEXEC) : -1);
        if (relative && !start.ok())
            return place;
        open_how how{};
        how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
        how.resolve = RESOLVE_NO_MAGICLINKS;
        const Fd folder(static_cast<int>(::syscall(SYS_openat2, start.ok() ? start.get() : AT_FDCWD, parent.c_str(), &how, sizeof how)));
        struct stat st {};
        if (!folder.ok() || ::fstat(folder.get(), &st) != 0)
            return place;
        for (const Folder& f : m_folders) {
            if (f.dev == st.st_dev && f.ino == st.st_ino && sandbox::names::nameAllowed(name, f.endings)) {
                place.folder = &f;
                place.name = std::move(name);
                break;
            }
        }
        return place;
    }

    bool anyAllowed(const std::string& name) const
    {
        return std::any_of(m_folders.begin(), m_folders.end(), [&](const Folder& f) { return sandbox::names::nameAllowed(name, f.endings); });
    }

    static bool readMemory(pid_t pid, uint64_t address, void* to, size_t size)
    {
        iovec local{to, size};
        iovec remote{reinterpret_cast<void*>(address), size};
        return ::process_vm_readv(pid, &local, 1, &remote, 1, 0) == static_cast<ssize_t>(size);
    }

    // A path from the caller's memory, read page by page up to its end.
    static bool readPath(pid_t pid, uint64_t address, std::string& path)
    {
        constexpr size_t kPage = 4096;
        char buffer[PATH_MAX];
        size_t got = 0;
        while (got < sizeof buffer) {
            const uint64_t at = address + got;
            const size_t chunk = std::min(kPage - static_cast<size_t>(at % kPage), sizeof buffer - got);
            iovec local{buffer + got, chunk};
            iovec remote{reinterpret_cast<void*>(at), chunk};
            const ssize_t n = ::process_vm_readv(pid, &local, 1, &remote, 1, 0);
            if (n <= 0)
                return false;
            if (const void* end = std::memchr(buffer + got, 0, static_cast<size_t>(n))) {
                path.assign(buffer, static_cast<size_t>(static_cast<const char*>(end) - buffer));
                return true;
            }
            got += static_cast<size_t>(n);
        }
        return false;
    }

    static mode_t umaskOf(pid_t pid)
    {
        char buffer[4096];
        const Fd fd(::open(("/proc/" + std::to_string(pid) + "/status").c_str(), O_RDONLY | O_CLOEXEC));
        const ssize_t n = fd.ok() ? ::read(fd.get(), buffer, sizeof buffer - 1) : -1;
        if (n > 0) {
            buffer[n] = 0;
            if (const char* line = std::strstr(buffer, "\nUmask:"))
                return static_cast<mode_t>(std::strtoul(line + 7, nullptr, 8) & 0777);
        }
        return 022;
    }

    // The call still waits for its answer, so the process id it came with
    // still names that thread (not another that took the number).
    bool stillWaiting(uint64_t id) const
    {
        return ::ioctl(m_listener, SECCOMP_IOCTL_NOTIF_ID_VALID, &id) == 0;
    }

    void reply(uint64_t id, const Answer& a)
    {
        int error = a.error;
        if (a.fd >= 0) {
            // Puts the file into the caller's table and ends its call with
            // the new number, in one step.
            seccomp_notif_addfd add{};
            add.id = id;
            add.flags = SECCOMP_ADDFD_FLAG_SEND;
            add.srcfd = static_cast<uint32_t>(a.fd);
            add.newfd_flags = a.cloexec ? O_CLOEXEC : 0;
            const int r = ::ioctl(m_listener, SECCOMP_IOCTL_NOTIF_ADDFD, &add);
            const int e = errno;
            ::close(a.fd);
            if (r >= 0 || e == ENOENT)
                return;
            error = e;
        }
        seccomp_notif_resp resp{};
        resp.id = id;
        if (a.goOn)
            resp.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
        else
            resp.error = -error;
        // ENOENT: the caller is gone; nothing to answer.
        ::ioctl(m_listener, SECCOMP_IOCTL_NOTIF_SEND, &resp);
    }

    int m_listener;
    std::vector<Folder> m_folders;
};

} // namespace

namespace sandbox::names {

bool nameAllowed(std::string_view name, const std::vector<std::string>& endings)
{
    return std::any_of(endings.begin(), endings.end(), [&](const std::string& e) {
        return name.size() >= e.size() &&
               std::equal(e.begin(), e.end(), name.end() - static_cast<std::ptrdiff_t>(e.size()), [](char a, char b) {
                   return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
               });
    });
}

std::vector<std::string> splitEndings(const std::string& joined)
{
    std::vector<std::string> out;
    size_t from = 0;
    while (from <= joined.size()) {
        const size_t slash = std::min(joined.find('/', from), joined.size());
        if (slash > from)
            out.push_back(joined.substr(from, slash - from));
        from = slash + 1;
    }
    return out;
}

int startHelper(const char* self, const std::vector<Handle>& handles, std::string& error)
{
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
        error = std::string("socketpair: ") + std::strerror(errno);
        return -1;
    }
    // The helper's end, kept across its exec.
    const int theirs = ::fcntl(pair[1], F_DUPFD, 3);
    std::vector<std::string> args{self, "--supervise", std::to_string(theirs)};
    for (const Handle& h : handles) {
        args.push_back(std::to_string(h.fd));
        args.push_back(h.endings);
    }
    const bool started = theirs >= 0 && detached::start(self, std::move(args));
    ::close(pair[1]);
    if (theirs >= 0)
        ::close(theirs);
    if (!started) {
        error = "cannot start the helper of the name rule";
        ::close(pair[0]);
        return -1;
    }
    return pair[0];
}

std::string handOver(int socket)
{
    std::vector<sock_filter> code = filterProgram();
    const sock_fprog program{static_cast<unsigned short>(code.size()), code.data()};
    std::string error;
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
        error = std::string("no_new_privs: ") + std::strerror(errno);
    } else {
        // A caller whose call the helper has taken waits for its answer even
        // through signals (else the call could be made again after the
        // helper made it).
        const int listener = static_cast<int>(::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER,
                                                        SECCOMP_FILTER_FLAG_NEW_LISTENER | SECCOMP_FILTER_FLAG_WAIT_KILLABLE_RECV, &program));
        if (listener < 0) {
            error = std::string("seccomp: ") + std::strerror(errno);
        } else {
            const bool sent = sendFd(socket, listener);
            ::close(listener);
            char word = 0;
            if (!sent || ::read(socket, &word, 1) != 1 || word != kReady)
                error = "the helper of the name rule did not start";
        }
    }
    ::close(socket);
    return error;
}

int supervise(int argc, char** argv)
{
    // Nobody else may look into this process (it holds the folders'
    // writable handles); Landlock keeps the command out in any case.
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    if (argc < 5 || (argc - 3) % 2 != 0)
        return 125;
    const int socket = std::atoi(argv[2]);
    std::vector<Folder> folders;
    std::vector<int> keep{socket};
    for (int i = 3; i + 1 < argc; i += 2) {
        Folder f{std::atoi(argv[i]), 0, 0, splitEndings(argv[i + 1])};
        struct stat st {};
        if (::fstat(f.fd, &st) != 0 || !S_ISDIR(st.st_mode) || f.endings.empty())
            return 125;
        f.dev = st.st_dev;
        f.ino = st.st_ino;
        keep.push_back(f.fd);
        folders.push_back(std::move(f));
    }
    detached::keepOnly(keep);
    if (::chdir("/") != 0)
        return 125;
    // Files are made with the caller's own mask, applied by hand.
    ::umask(0);
    const int listener = receiveFd(socket);
    if (listener < 0)
        return 125;
    const char ready = kReady;
    if (::write(socket, &ready, 1) != 1)
        return 125;
    ::close(socket);
    return Supervisor(listener, std::move(folders)).run();
}

} // namespace sandbox::names
