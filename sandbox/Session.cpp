#include "sandbox/Session.h"

#include "sandbox/Detached.h"
#include "sandbox/DisplaySlots.h"
#include "sandbox/SessionPlace.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace sandbox::session {

namespace {

constexpr char kBwrap[] = "/usr/bin/bwrap";
constexpr char kInside[] = "/.sandbox-exec";
// How long a run waits for a keeper it started to stand.
constexpr int kStartMs = 30000;

std::string errnoText(const std::string& what)
{
    return what + ": " + std::strerror(errno);
}

std::string parentOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == 0 ? "/" : path.substr(0, slash);
}

// A real folder of ours with mode 0700 (made so when missing); an error
// text, empty when it is one.
std::string ensurePrivate(const std::string& path)
{
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno != ENOENT)
            return errnoText(path);
        if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
            return errnoText("cannot make " + path);
        if (::lstat(path.c_str(), &st) != 0)
            return errnoText(path);
    }
    errno = 0;
    if (S_ISLNK(st.st_mode))
        return path + " is a symbolic link";
    if (!S_ISDIR(st.st_mode))
        return path + " is not a folder";
    if (st.st_uid != ::getuid())
        return path + " belongs to user " + std::to_string(st.st_uid) + ", not to us";
    if ((st.st_mode & 07777) != 0700)
        return path + " is open to others";
    return {};
}

using display::startTime;

bool ours(pid_t pid)
{
    struct stat st {};
    return ::stat(("/proc/" + std::to_string(pid)).c_str(), &st) == 0 && st.st_uid == ::getuid();
}

// The keeper the session's folder names, when it still runs; 0 otherwise.
pid_t recordedKeeper(const std::string& folder)
{
    const int fd = ::open((folder + "/" + kKeeperFile).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return 0;
    char buf[64];
    const ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0)
        return 0;
    buf[n] = '\0';
    long long pid = 0;
    unsigned long long start = 0;
    if (std::sscanf(buf, "%lld %llu", &pid, &start) != 2 || pid <= 1 || pid > 0x3fffffff || start == 0)
        return 0;
    return startTime(static_cast<pid_t>(pid)) == start && ours(static_cast<pid_t>(pid)) ? static_cast<pid_t>(pid) : 0;
}

int removeEntry(const char* path, const struct stat*, int type, struct FTW*)
{
    if (type == FTW_DP)
        ::rmdir(path);
    else
        ::unlink(path);
    return 0;
}

// Removes a folder and everything in it, never following a link.
void removeTree(const std::string& path)
{
    ::nftw(path.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS | FTW_MOUNT);
}

// The processes of this PID namespace other than this one (its init),
// as its /proc lists them.
int othersHere()
{
    DIR* d = ::opendir("/proc");
    if (!d)
        return 1;
    int count = 0;
    const pid_t self = ::getpid();
    while (const dirent* e = ::readdir(d)) {
        char* end = nullptr;
        const long pid = std::strtol(e->d_name, &end, 10);
        if (pid > 0 && *end == '\0' && pid != self)
            ++count;
    }
    ::closedir(d);
    return count;
}

// Starts the keeper in a PID namespace of its own; its process id as the
// world outside sees it, 0 on failure.
pid_t startKeeper(const std::string& folder, const std::vector<std::string>& keeperSandbox, const std::string& self, std::string& error)
{
    int info[2];
    if (::pipe2(info, O_CLOEXEC) != 0) {
        error = errnoText("pipe");
        return 0;
    }
    std::vector<std::string> args{kBwrap, "--new-session", "--unshare-pid", "--as-pid-1"};
    if (::geteuid() == 0)
        args.insert(args.end(), {"--cap-drop", "ALL"});
    args.insert(args.end(), keeperSandbox.begin(), keeperSandbox.end());
    // The state folder's parent, so that the keeper can take away the state
    // folder when it is left empty.
    const std::string state = parentOf(folder);
    args.insert(args.end(), {"--bind", parentOf(state), parentOf(state), "--info-fd", "3", "--ro-bind", self, kInside, "--",
                             kInside, "--keeper", folder});
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    // A grandchild, in no one's care, holding none of the caller's streams.
    const pid_t middle = ::fork();
    if (middle == 0) {
        if (::fork() == 0) {
            if (info[1] == 3 ? ::fcntl(3, F_SETFD, 0) != 0 : ::dup2(info[1], 3) != 3)
                ::_exit(127);
            detached::keepOnly({3});
            ::execv(kBwrap, argv.data());
            ::_exit(127);
        }
        ::_exit(0);
    }
    ::close(info[1]);
    int status = 0;
    while (middle > 0 && ::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
    }
    // bubblewrap says the keeper's process id once it stands.
    std::string text;
    struct timespec began {};
    ::clock_gettime(CLOCK_MONOTONIC, &began);
    for (;;) {
        struct timespec now {};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        const long waited = (now.tv_sec - began.tv_sec) * 1000 + (now.tv_nsec - began.tv_nsec) / 1000000;
        if (waited >= kStartMs || text.find('}') != std::string::npos)
            break;
        pollfd p{info[0], POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(kStartMs - waited)) <= 0)
            continue;
        char buf[512];
        const ssize_t n = ::read(info[0], buf, sizeof buf);
        if (n <= 0)
            break;
        text.append(buf, static_cast<size_t>(n));
    }
    ::close(info[0]);
    const size_t at = text.find("\"child-pid\":");
    const long pid = at == std::string::npos ? 0 : std::strtol(text.c_str() + at + 12, nullptr, 10);
    if (pid <= 1) {
        error = "the session's keeper did not start";
        return 0;
    }
    const unsigned long long start = startTime(static_cast<pid_t>(pid));
    const std::string record = folder + "/" + kKeeperFile;
    const std::string temp = record + ".new";
    ::unlink(temp.c_str());
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    const std::string line = std::to_string(pid) + " " + std::to_string(start) + "\n";
    const bool written = fd >= 0 && ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    if (fd >= 0)
        ::close(fd);
    if (start == 0 || !written || ::rename(temp.c_str(), record.c_str()) != 0) {
        error = errnoText("the session's keeper cannot be written down");
        ::kill(static_cast<pid_t>(pid), SIGKILL);
        return 0;
    }
    return static_cast<pid_t>(pid);
}

int openNamespace(pid_t pid, const char* kind)
{
    // Not closed on exec: bubblewrap takes it.
    return ::open(("/proc/" + std::to_string(pid) + "/ns/" + kind).c_str(), O_RDONLY);
}

} // namespace

std::optional<Joined> join(const std::string& serverFolder, const std::vector<std::string>& keeperSandbox, const std::string& self,
                           std::string& error)
{
    const std::string state = stateFolder(std::getenv("XDG_RUNTIME_DIR"), ::getuid());
    const std::string folder = state + "/" + folderName(serverFolder);
    Joined joined;
    // The keeper takes the folder away when it ends: a lock taken on a file
    // that is no longer there is taken again.
    for (int attempt = 0; joined.lock < 0; ++attempt) {
        if (attempt == 10) {
            error = "the session's lock cannot be taken";
            return std::nullopt;
        }
        error = ensurePrivate(state);
        if (error.empty())
            error = ensurePrivate(folder);
        if (!error.empty()) {
            if (errno == ENOENT)
                continue;
            return std::nullopt;
        }
        const std::string lockPath = folder + "/lock";
        const int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == ENOENT)
                continue;
            error = errnoText(lockPath);
            return std::nullopt;
        }
        while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
        }
        struct stat held {}, there {};
        if (::fstat(fd, &held) == 0 && ::lstat(lockPath.c_str(), &there) == 0 && held.st_dev == there.st_dev &&
            held.st_ino == there.st_ino) {
            joined.lock = fd;
        } else {
            ::close(fd);
        }
    }
    auto fail = [&](const std::string& why) {
        error = why;
        ::close(joined.lock);
        return std::nullopt;
    };

    joined.shm = folder + "/shm";
    pid_t keeper = recordedKeeper(folder);
    if (!keeper) {
        // What a session that ended without its keeper's clean-up left.
        removeTree(joined.shm);
        ::unlink((folder + "/" + kKeeperFile).c_str());
    }
    error = ensurePrivate(joined.shm);
    if (!error.empty())
        return fail(error);
    if (!keeper) {
        keeper = startKeeper(folder, keeperSandbox, self, error);
        if (!keeper)
            return fail(error);
    }

    // The namespaces, then a check that they are still the keeper's: its
    // process id cannot have been taken by another process while the
    // handle on the process stays alive.
    const int handle = static_cast<int>(::syscall(SYS_pidfd_open, keeper, 0));
    const int pidns = openNamespace(keeper, "pid");
    const int userns = openNamespace(keeper, "user");
    const bool alive = handle >= 0 && ::syscall(SYS_pidfd_send_signal, handle, 0, nullptr, 0) == 0 && startTime(keeper) != 0;
    if (handle >= 0)
        ::close(handle);
    if (!alive || pidns < 0 || userns < 0) {
        for (const int fd : {pidns, userns})
            if (fd >= 0)
                ::close(fd);
        return fail("the session's keeper is gone");
    }
    struct stat theirs {}, mine {};
    const bool sameUsers = ::fstat(userns, &theirs) == 0 && ::stat("/proc/self/ns/user", &mine) == 0 &&
                           theirs.st_dev == mine.st_dev && theirs.st_ino == mine.st_ino;
    if (!sameUsers)
        joined.args.insert(joined.args.end(), {"--userns", std::to_string(userns)});
    else
        ::close(userns);
    joined.args.insert(joined.args.end(), {"--pidns", std::to_string(pidns)});
    error.clear();
    return joined;
}

int keeper(int argc, char** argv)
{
    if (argc < 3)
        return 2;
    const std::string folder = argv[2];
    detached::keepOnly({});
    // The namespace's orphans come to the keeper: the kernel reaps them.
    ::signal(SIGCHLD, SIG_IGN);
    int alone = 0;
    for (;;) {
        struct timespec pause {1, 0};
        while (::nanosleep(&pause, &pause) != 0 && errno == EINTR) {
        }
        alone = othersHere() == 0 ? alone + 1 : 0;
        if (alone < 2)
            continue;
        // Alone for a moment: end, unless a run is joining just now (it
        // holds the lock until its process stands in the namespace).
        const int lock = ::open((folder + "/lock").c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
        if (lock >= 0) {
            while (::flock(lock, LOCK_EX) != 0 && errno == EINTR) {
            }
        }
        if (othersHere() == 0) {
            removeTree(folder);
            ::rmdir(parentOf(folder).c_str());
            return 0;
        }
        if (lock >= 0)
            ::close(lock);
        alone = 0;
    }
}

} // namespace sandbox::session
