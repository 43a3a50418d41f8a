#include "platform/ChildProcess.h"

#include <QCoroSignal>
#include <QThread>
#include <QCoreApplication>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace platform {

namespace {

int openPidfd(pid_t pid)
{
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

// A descriptor at or below 2 could be the very target of the dup2 below, which
// would then keep its close-on-exec flag; move it out of the way first.
int safeFd(int fd, std::vector<int>& toClose)
{
    if (fd >= 0 && fd <= 2) {
        int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
        if (copy >= 0) {
            toClose.push_back(copy);
            return copy;
        }
    }
    return fd;
}

[[noreturn]] void reportAndExit(int report)
{
    const int e = errno;
    (void)!::write(report, &e, sizeof e);
    ::_exit(127);
}

// The child of a fork that becomes the program; only async-signal-safe
// calls from here on. A failure is reported as errno through the report
// pipe, which closes unread when the program starts.
[[noreturn]] void becomeChild(const SpawnOptions& o, pid_t parent, const int fds[3], const std::vector<int>& pass,
                              const char* dir, char* const* argv, char* const* envp, int report)
{
    const auto fail = [report] { reportAndExit(report); };
    sigset_t empty;
    sigemptyset(&empty);
    for (int sig = 1; sig < NSIG; ++sig)
        ::signal(sig, SIG_DFL);
    ::sigprocmask(SIG_SETMASK, &empty, nullptr);
    if (::prctl(PR_SET_PDEATHSIG, static_cast<unsigned long>(o.parentDeathSignal)) != 0)
        fail();
    // The parent died before the signal was set: it would never come.
    if (::getppid() != parent)
        ::_exit(127);
    if (o.newSession && ::setsid() < 0)
        fail();
    for (int target = 0; target < 3; ++target) {
        if (fds[target] == kInherit)
            continue;
        int fd = fds[target];
        if (fd == kNullDevice) {
            fd = ::open("/dev/null", target == 0 ? O_RDONLY : O_WRONLY);
            if (fd < 0)
                fail();
        }
        if (fd == target) {
            ::fcntl(fd, F_SETFD, 0);
            continue;
        }
        if (::dup2(fd, target) < 0)
            fail();
        if (fds[target] == kNullDevice)
            ::close(fd);
    }
    // The passed descriptors' copies and the report pipe lie above their
    // places (spawnBoundToParent), so no place holds one of them.
    for (size_t i = 0; i < pass.size(); ++i)
        if (::dup2(pass[i], static_cast<int>(3 + i)) < 0)
            fail();
    if (o.closeOtherDescriptors) {
        // The report pipe stays: it closes itself when the program starts.
        for (unsigned fd = static_cast<unsigned>(3 + pass.size()); fd < static_cast<unsigned>(report); ++fd)
            ::close(static_cast<int>(fd));
        ::syscall(SYS_close_range, static_cast<unsigned>(report) + 1, ~0U, 0U);
    }
    if (dir && ::chdir(dir) != 0)
        fail();
    ::execve(argv[0], argv, envp);
    reportAndExit(report);
}

// Starts the program with a parent-death signal: fork, set it, check that
// we are still there, exec. Returns the pid, or -1 with error set.
pid_t spawnBoundToParent(const SpawnOptions& o, char* const* argv, char* const* envp, int& error)
{
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        error = errno;
        return -1;
    }
    std::vector<int> toClose;
    const int fds[3] = {safeFd(o.stdinFd, toClose), safeFd(o.stdoutFd, toClose), safeFd(o.stderrFd, toClose)};
    // Copies of the descriptors to pass, and the report pipe, above the
    // places the passed ones take in the child.
    const int above = static_cast<int>(3 + o.passDescriptors.size());
    std::vector<int> pass;
    for (const int fd : o.passDescriptors) {
        const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, above);
        if (copy < 0) {
            error = errno;
            for (const int c : pass)
                ::close(c);
            for (const int c : toClose)
                ::close(c);
            ::close(report[0]);
            ::close(report[1]);
            return -1;
        }
        pass.push_back(copy);
        toClose.push_back(copy);
    }
    if (report[1] < above) {
        const int moved = ::fcntl(report[1], F_DUPFD_CLOEXEC, above);
        if (moved >= 0) {
            ::close(report[1]);
            report[1] = moved;
        }
    }
    const QByteArray dir = o.workingDirectory.toLocal8Bit();
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0)
        becomeChild(o, parent, fds, pass, dir.isEmpty() ? nullptr : dir.constData(), argv, envp, report[1]);
    const int forkError = errno;
    ::close(report[1]);
    for (int fd : toClose)
        ::close(fd);
    if (pid < 0) {
        ::close(report[0]);
        error = forkError;
        return -1;
    }
    int childError = 0;
    ssize_t n;
    while ((n = ::read(report[0], &childError, sizeof childError)) < 0 && errno == EINTR) {}
    ::close(report[0]);
    if (n == static_cast<ssize_t>(sizeof childError)) {
        // It never became the program: collect it and say why.
        int st = 0;
        while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {}
        error = childError ? childError : ECHILD;
        return -1;
    }
    return pid;
}

} // namespace

Environment currentEnvironment()
{
    Environment env;
    for (char** e = environ; e && *e; ++e) {
        const char* eq = std::strchr(*e, '=');
        if (!eq || eq == *e)
            continue;
        env[QString::fromLocal8Bit(*e, eq - *e)] = QString::fromLocal8Bit(eq + 1);
    }
    return env;
}

std::shared_ptr<ChildProcess> ChildProcess::start(const SpawnOptions& o)
{
    std::shared_ptr<ChildProcess> child(new ChildProcess);
    child->m_program = o.program;

    std::vector<std::string> argStore;
    argStore.push_back(o.program.toStdString());
    for (const QString& a : o.arguments)
        argStore.push_back(a.toStdString());
    std::vector<char*> argv;
    for (auto& a : argStore)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    std::vector<std::string> envStore;
    std::vector<char*> envp;
    if (o.environment) {
        for (const auto& [k, v] : *o.environment)
            envStore.push_back((k + QLatin1Char('=') + v).toStdString());
        for (auto& e : envStore)
            envp.push_back(e.data());
        envp.push_back(nullptr);
    }

    if (o.parentDeathSignal > 0) {
        const pid_t pid = spawnBoundToParent(o, argv.data(), o.environment ? envp.data() : environ, child->m_error);
        if (pid < 0) {
            child->m_exited = true;
            child->m_status = 127;
            return child;
        }
        child->m_pid = pid;
        child->m_pidfd = openPidfd(pid);
        child->watch();
        return child;
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);

    std::vector<int> toClose;
    const int fds[3] = {safeFd(o.stdinFd, toClose), safeFd(o.stdoutFd, toClose), safeFd(o.stderrFd, toClose)};
    for (int target = 0; target < 3; ++target) {
        if (fds[target] == kInherit)
            continue;
        if (fds[target] == kNullDevice)
            posix_spawn_file_actions_addopen(&actions, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0);
        else
            posix_spawn_file_actions_adddup2(&actions, fds[target], target);
    }
    if (o.closeOtherDescriptors)
        posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    if (!o.workingDirectory.isEmpty())
        posix_spawn_file_actions_addchdir_np(&actions, o.workingDirectory.toLocal8Bit().constData());

    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    sigset_t empty, all;
    sigemptyset(&empty);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &empty);
    posix_spawnattr_setsigdefault(&attr, &all);
    if (o.newSession)
        flags |= POSIX_SPAWN_SETSID;
    posix_spawnattr_setflags(&attr, flags);

    pid_t pid = -1;
    const std::string path = o.program.toStdString();
    int rc = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(),
                           o.environment ? envp.data() : environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    for (int fd : toClose)
        ::close(fd);

    if (rc != 0) {
        child->m_error = rc;
        child->m_exited = true;
        child->m_status = 127;
        return child;
    }
    child->m_pid = pid;
    child->m_pidfd = openPidfd(pid);
    child->watch();
    return child;
}

ChildProcess::~ChildProcess()
{
    m_notifier.reset();
    if (m_pid <= 0)
        return;
    if (reap(false)) {
        if (m_pidfd >= 0)
            ::close(m_pidfd);
        return;
    }
    // Still running: it keeps running. Someone has to collect its exit
    // status so that it does not linger as a zombie; a small detached thread
    // does that without ever touching the process.
    const int pidfd = m_pidfd;
    const pid_t pid = m_pid;
    std::thread([pidfd, pid] {
        if (pidfd >= 0) {
            pollfd p{pidfd, POLLIN, 0};
            while (::poll(&p, 1, -1) < 0 && errno == EINTR) {}
            siginfo_t info{};
            ::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED);
            ::close(pidfd);
        } else {
            int st = 0;
            while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {}
        }
    }).detach();
}

QString ChildProcess::errorString() const
{
    return m_error ? QString::fromLocal8Bit(std::strerror(m_error)) : QString();
}

void ChildProcess::watch()
{
    if (m_pidfd < 0 || !QThread::currentThread()->eventDispatcher())
        return;
    m_notifier = std::make_unique<QSocketNotifier>(m_pidfd, QSocketNotifier::Read);
    connect(m_notifier.get(), &QSocketNotifier::activated, this, [this] {
        if (reap(false)) {
            m_notifier->setEnabled(false);
            Q_EMIT finished(m_status);
        }
    });
}

bool ChildProcess::reap(bool block)
{
    std::lock_guard lock(m_mutex);
    if (m_exited)
        return true;
    siginfo_t info{};
    int rc;
    do {
        if (m_pidfd >= 0)
            rc = ::waitid(P_PIDFD, static_cast<id_t>(m_pidfd), &info, WEXITED | (block ? 0 : WNOHANG));
        else
            rc = ::waitid(P_PID, static_cast<id_t>(m_pid), &info, WEXITED | (block ? 0 : WNOHANG));
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) {
        // Already collected elsewhere (ECHILD): treat as ended, status unknown.
        m_exited = true;
        m_status = 255;
        return true;
    }
    if (info.si_pid == 0)
        return false;
    m_exited = true;
    m_status = info.si_status;   // the exit code, or the signal's number
    m_signalled = info.si_code != CLD_EXITED;
    return true;
}

bool ChildProcess::isRunning()
{
    return !reap(false);
}

bool ChildProcess::hasExited()
{
    return reap(false);
}

int ChildProcess::exitStatus() const
{
    std::lock_guard lock(m_mutex);
    return m_status;
}

bool ChildProcess::endedBySignal() const
{
    std::lock_guard lock(m_mutex);
    return m_signalled;
}

int ChildProcess::waitBlocking()
{
    if (m_pidfd >= 0) {
        // Wait for readiness without the lock so other threads can still ask.
        pollfd p{m_pidfd, POLLIN, 0};
        while (!hasExited()) {
            int rc = ::poll(&p, 1, -1);
            if (rc < 0 && errno != EINTR)
                break;
        }
    }
    reap(true);
    return exitStatus();
}

QCoro::Task<int> ChildProcess::wait()
{
    if (reap(false))
        co_return m_status;
    if (!m_notifier)
        watch();
    if (!m_notifier) {
        // No event loop here: fall back to a blocking wait.
        co_return waitBlocking();
    }
    while (!reap(false))
        co_await qCoro(this, &ChildProcess::finished);
    co_return exitStatus();
}

bool ChildProcess::sendSignal(int signo)
{
    if (m_pid <= 0 || hasExited())
        return false;
    if (m_pidfd >= 0)
        return ::syscall(SYS_pidfd_send_signal, m_pidfd, signo, nullptr, 0) == 0;
    return ::kill(m_pid, signo) == 0;
}

} // namespace platform
