// The keeper of a program that must not outlive the launcher, and must take
// everything it started with it: the Remote Play helper and its probe.
//
//   reaper [--report FD] [--no-namespace] -- PROGRAM [ARGUMENT...]
//
// The launcher starts it with SIGKILL as its parent-death signal. It makes a
// PID namespace (with a user namespace of its own where it is not root) and
// starts its first process there, which starts PROGRAM, in a session of its
// own, in its working folder and environment:
//
//   launcher ── reaper ── init of the namespace ── PROGRAM ── whatever it starts
//
// When the init ends, the kernel kills every process left in the namespace,
// and nothing there can leave it, whatever session or process group it
// makes or signals it ignores; nothing there can signal the init either.
// So the program's whole tree ends
// - when the program ends (the init ends with it), at once;
// - when the reaper gets SIGHUP (it kills the init), at once;
// - when the launcher dies, also by kill -9: the reaper dies with it (its
//   parent-death signal), the init sees the reaper's end of a pipe close,
//   gives the program SIGTERM and ends 2 s later at the latest.
// SIGTERM, SIGINT, SIGUSR1 and SIGUSR2 sent to the reaper go on to the
// program; the reaper ends with the program's own status (its exit code, or
// the signal that ended it).
//
// Where the kernel refuses both namespaces, the reaper keeps the tree as a
// child subreaper: every process of it that loses its parent comes to the
// reaper, so it stays the reaper's descendant whatever session it makes. Its
// parent-death signal is then SIGHUP, and the tree is killed (a walk of
// /proc from the reaper down, until no child is left) when the program ends,
// on SIGHUP and when the launcher dies.
//
// --no-namespace takes that way at once (tests of it).
//
// With --report, the program's process id as the launcher sees it is
// written to FD as a decimal line just before the program starts; when it
// cannot be started, a line "!" with the error number follows. FD closes
// when the program starts (or ends), so its end says the start is decided.

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <vector>

extern char** environ;

namespace {

constexpr int kForwarded[] = {SIGTERM, SIGINT, SIGUSR1, SIGUSR2};
constexpr int kExecFailed = 127;
// How long the program may take to end after SIGTERM once the reaper is
// gone (the launcher quit or died).
constexpr long long orphanGraceMs = 2000;

bool forwarded(int sig)
{
    for (const int s : kForwarded)
        if (s == sig)
            return true;
    return false;
}

sigset_t handledSignals()
{
    sigset_t set;
    sigemptyset(&set);
    for (const int s : kForwarded)
        sigaddset(&set, s);
    sigaddset(&set, SIGHUP);
    sigaddset(&set, SIGCHLD);
    return set;
}

void writeText(int fd, const std::string& text)
{
    size_t done = 0;
    while (fd >= 0 && done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        done += static_cast<size_t>(n);
    }
}

bool writeFile(const char* path, const std::string& text)
{
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return ok;
}

// The process ids of this process, from the outermost namespace its /proc
// knows down to its own ("NSpid" of /proc/self/status).
std::vector<long> namespacePids()
{
    std::vector<long> out;
    FILE* f = std::fopen("/proc/self/status", "re");
    if (!f)
        return out;
    char line[512];
    while (std::fgets(line, sizeof line, f)) {
        if (std::strncmp(line, "NSpid:", 6) != 0)
            continue;
        char* p = line + 6;
        for (;;) {
            char* end = nullptr;
            const long v = std::strtol(p, &end, 10);
            if (end == p)
                break;
            out.push_back(v);
            p = end;
        }
        break;
    }
    std::fclose(f);
    return out;
}

// The program's process: a session of its own, the signals as a program
// expects them, its id reported, then the program.
[[noreturn]] void becomeProgram(char** argv, int report, bool inNamespace)
{
    for (int sig = 1; sig < NSIG; ++sig)
        ::signal(sig, SIG_DFL);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::setsid();
    if (report >= 0) {
        ::fcntl(report, F_SETFD, FD_CLOEXEC);
        // As the launcher sees it: one namespace above this one when the
        // program has one of its own.
        const std::vector<long> pids = namespacePids();
        long pid = ::getpid();
        const size_t up = inNamespace ? 2 : 1;
        if (pids.size() >= up)
            pid = pids[pids.size() - up];
        writeText(report, std::to_string(pid) + "\n");
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(argv[0], argv, environ);
    const int error = errno;
    writeText(report, "!" + std::to_string(error) + "\n");
    ::_exit(kExecFailed);
}

// The handled signals are blocked from the start (main) in every process
// of ours, so none is lost before it is read here.
int openSignals(const sigset_t& set)
{
    return ::signalfd(-1, &set, SFD_CLOEXEC);
}

// Ends with the status a child ended with: its exit code, or the signal
// that ended it (without a core file).
[[noreturn]] void endAs(int status)
{
    if (WIFEXITED(status))
        ::_exit(WEXITSTATUS(status));
    const int sig = WIFSIGNALED(status) ? WTERMSIG(status) : SIGKILL;
    const struct rlimit none {0, 0};
    ::setrlimit(RLIMIT_CORE, &none);
    ::signal(sig, SIG_DFL);
    ::prctl(PR_SET_DUMPABLE, 0);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
    ::kill(::getpid(), sig);
    ::_exit(128 + sig);
}

// ---- in a PID namespace ------------------------------------------------------

long long nowMs()
{
    struct timespec t {};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// The namespace's first process: starts the program, passes the launcher's
// signals on to it, and ends (taking the namespace with it) when the program
// ends, after it has told the reaper how. When the reaper is gone (with the
// launcher, or killed) the program gets SIGTERM, and orphanGraceMs later at
// the latest everything ends.
[[noreturn]] void init(char** argv, int report, int statusOut, int parentAlive)
{
    const pid_t program = ::fork();
    if (program == 0) {
        ::close(statusOut);
        ::close(parentAlive);
        becomeProgram(argv, report, true);
    }
    if (report >= 0)
        ::close(report);
    if (program < 0)
        ::_exit(kExecFailed);
    const int signals = openSignals(handledSignals());
    long long deadline = -1;
    for (;;) {
        // Once the reaper is gone its pipe is left out (it would wake us
        // for ever).
        pollfd p[2] = {{signals, POLLIN, 0}, {deadline < 0 ? parentAlive : -1, POLLIN, 0}};
        const int wait = deadline < 0 ? -1 : static_cast<int>(std::max(0LL, deadline - nowMs()));
        if (deadline >= 0 && wait == 0)
            ::_exit(kExecFailed);
        if (::poll(p, 2, wait) < 0)
            continue;
        if (deadline < 0 && p[1].revents) {
            // The reaper is gone: the program is told, and has a moment.
            ::kill(program, SIGTERM);
            deadline = nowMs() + orphanGraceMs;
        }
        if (!(p[0].revents & POLLIN))
            continue;
        signalfd_siginfo info {};
        if (::read(signals, &info, sizeof info) != static_cast<ssize_t>(sizeof info))
            continue;
        const int sig = static_cast<int>(info.ssi_signo);
        // Only what comes from outside the namespace is passed on: the
        // program cannot make its keeper do anything.
        if (forwarded(sig) && info.ssi_pid == 0)
            ::kill(program, sig);
        if (sig != SIGCHLD)
            continue;
        int status = 0;
        pid_t ended;
        while ((ended = ::waitpid(-1, &status, WNOHANG)) > 0) {
            if (ended == program) {
                writeText(statusOut, std::string(reinterpret_cast<const char*>(&status), sizeof status));
                ::_exit(0);
            }
        }
    }
}

// Makes the PID namespace (a user namespace with it where this process may
// not make one by itself). False when the kernel refuses both.
bool enterNamespace()
{
    if (::unshare(CLONE_NEWPID) == 0)
        return true;
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWPID) != 0)
        return false;
    // The same user and group inside as outside; without the maps the
    // program still runs with our credentials, only its own view of them
    // differs.
    writeFile("/proc/self/setgroups", "deny");
    writeFile("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1\n");
    writeFile("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1\n");
    return true;
}

[[noreturn]] void keepNamespace(char** argv, int report)
{
    int status[2], alive[2];
    if (::pipe2(status, O_CLOEXEC) != 0 || ::pipe2(alive, O_CLOEXEC) != 0)
        ::_exit(kExecFailed);
    const pid_t first = ::fork();
    if (first == 0) {
        ::close(status[0]);
        ::close(alive[1]);
        init(argv, report, status[1], alive[0]);
    }
    ::close(status[1]);
    ::close(alive[0]);
    if (report >= 0)
        ::close(report);
    if (first < 0)
        ::_exit(kExecFailed);
    const int signals = openSignals(handledSignals());
    for (;;) {
        signalfd_siginfo info {};
        if (::read(signals, &info, sizeof info) != static_cast<ssize_t>(sizeof info))
            continue;
        const int sig = static_cast<int>(info.ssi_signo);
        if (forwarded(sig))
            ::kill(first, sig);
        else if (sig == SIGHUP)
            ::kill(first, SIGKILL);
        if (sig != SIGCHLD && sig != SIGHUP)
            continue;
        int st = 0;
        const pid_t ended = ::waitpid(first, &st, sig == SIGHUP ? 0 : WNOHANG);
        if (ended != first)
            continue;
        int programStatus = 0;
        ssize_t n;
        while ((n = ::read(status[0], &programStatus, sizeof programStatus)) < 0 && errno == EINTR) {
        }
        // Without a word from the init the program was killed with it.
        endAs(n == static_cast<ssize_t>(sizeof programStatus) ? programStatus : SIGKILL);
    }
}

// ---- without a namespace -----------------------------------------------------

// Kills every descendant of this process, as /proc lists them, until it has
// no child left. Every orphan of the tree has come to us (a subreaper), so
// a process of it is always below us.
void killTree()
{
    const pid_t self = ::getpid();
    for (int round = 0; round < 1000; ++round) {
        std::map<pid_t, pid_t> parentOf;
        if (DIR* d = ::opendir("/proc")) {
            while (const dirent* e = ::readdir(d)) {
                char* end = nullptr;
                const long pid = std::strtol(e->d_name, &end, 10);
                if (pid <= 0 || *end != '\0')
                    continue;
                char path[64];
                std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
                FILE* f = std::fopen(path, "re");
                if (!f)
                    continue;
                char buf[1024];
                const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
                std::fclose(f);
                buf[n] = '\0';
                const char* close = std::strrchr(buf, ')');
                long ppid = 0;
                char state = 0;
                if (close && std::sscanf(close + 1, " %c %ld", &state, &ppid) == 2)
                    parentOf[static_cast<pid_t>(pid)] = static_cast<pid_t>(ppid);
            }
            ::closedir(d);
        }
        bool any = false;
        for (const auto& [pid, ppid] : parentOf) {
            pid_t up = ppid;
            for (int depth = 0; depth < 4096 && up > 1 && up != self; ++depth) {
                const auto it = parentOf.find(up);
                up = it == parentOf.end() ? 0 : it->second;
            }
            if (up == self) {
                ::kill(pid, SIGKILL);
                any = true;
            }
        }
        int st = 0;
        while (::waitpid(-1, &st, WNOHANG) > 0) {
        }
        if (!any && ::waitpid(-1, &st, WNOHANG) < 0 && errno == ECHILD)
            return;
        if (!any) {
            // Children that /proc did not show yet: wait for them a moment.
            struct timespec pause {0, 10 * 1000 * 1000};
            ::nanosleep(&pause, nullptr);
        }
    }
}

[[noreturn]] void keepTree(char** argv, int report, pid_t launcher)
{
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    ::prctl(PR_SET_PDEATHSIG, SIGHUP);
    const int signals = openSignals(handledSignals());
    if (::getppid() != launcher)
        ::_exit(kExecFailed);
    const pid_t program = ::fork();
    if (program == 0) {
        ::close(signals);
        becomeProgram(argv, report, false);
    }
    if (report >= 0)
        ::close(report);
    if (program < 0)
        ::_exit(kExecFailed);
    for (;;) {
        signalfd_siginfo info {};
        if (::read(signals, &info, sizeof info) != static_cast<ssize_t>(sizeof info))
            continue;
        const int sig = static_cast<int>(info.ssi_signo);
        if (forwarded(sig))
            ::kill(program, sig);
        if (sig == SIGHUP) {
            killTree();
            endAs(SIGKILL);
        }
        if (sig != SIGCHLD)
            continue;
        int status = 0;
        pid_t ended;
        while ((ended = ::waitpid(-1, &status, WNOHANG)) > 0) {
            if (ended == program) {
                killTree();
                endAs(status);
            }
        }
    }
}

} // namespace

int main(int argc, char** argv)
{
    int report = -1;
    int at = 1;
    bool namespaces = true;
    if (at + 1 < argc && std::strcmp(argv[at], "--report") == 0) {
        report = std::atoi(argv[at + 1]);
        at += 2;
    }
    if (at < argc && std::strcmp(argv[at], "--no-namespace") == 0) {
        namespaces = false;
        ++at;
    }
    if (at >= argc || std::strcmp(argv[at], "--") != 0 || at + 1 >= argc) {
        std::fprintf(stderr, "usage: reaper [--report FD] [--no-namespace] -- PROGRAM [ARGUMENT...]\n");
        return 2;
    }
    char** program = argv + at + 1;
    const sigset_t handled = handledSignals();
    ::sigprocmask(SIG_BLOCK, &handled, nullptr);
    if (report >= 0 && ::fcntl(report, F_SETFD, FD_CLOEXEC) != 0)
        report = -1;
    const pid_t launcher = ::getppid();
    // A launcher gone before this point: nothing to keep.
    if (launcher == 1)
        return kExecFailed;
    if (namespaces && enterNamespace()) {
        // The namespace does not change this process's parent-death signal;
        // it is set again so that no change of credentials can have cleared it.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != launcher)
            ::_exit(kExecFailed);
        keepNamespace(program, report);
    }
    keepTree(program, report, launcher);
}
