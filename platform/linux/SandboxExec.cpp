/*
 * Locates and checks the sandbox helper program, and works out where a sandboxed session and its
 * Wine server are to be found. Two functions run the helper with --check: one remembers success or
 * failure per program file, the other returns the first line printed. A session is accepted only
 * after its keeper file has been matched against the live process in /proc. The server folder is
 * derived from the prefix's device and inode and returned as a pair, the second path built for the
 * sandbox's own temporary folder where that differs.
 */
#include "platform/SandboxExec.h"

#include "platform/TestSwitches.h"
#include "sandbox/SessionPlace.h"

#include <QFile>
#include <QRegularExpression>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <mutex>
#include <tuple>

namespace platform {

namespace {

// The name Debian's Wine wrote into the prefix: "wine-" and six letters or
// digits (mkdtemp's). Read without following a link, at most 64 bytes.
QString debianServerBase(const QString& prefix)
{
    const int fd = ::open(QFile::encodeName(prefix + QStringLiteral("/wineserver")).constData(),
                          O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return {};
    struct stat st {};
    char buf[65] = {};
    ssize_t n = -1;
    // Anything but a regular file of at most 64 bytes leaves n at -1 and ends like a failed read.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= 64)
        n = ::read(fd, buf, 64);
    ::close(fd);
    if (n <= 0)
        return {};
    static const QRegularExpression name(QRegularExpression::anchoredPattern(QStringLiteral("wine-[A-Za-z0-9]{6}")));
    const QString text = QString::fromLatin1(buf, static_cast<int>(n)).trimmed();
    // The text becomes a path component, so the whole of it must match: "wine-a1B2c3" passes,
    // "wine-a1B2c3/x" gives an empty name.
    return name.match(text).hasMatch() ? text : QString();
}

QString plainTmp()
{
    // "/var/tmp//" becomes "/var/tmp", and a lone "/" is kept. An unset or relative value falls
    // back to /tmp.
    QString dir = qEnvironmentVariable("TMPDIR");
    while (dir.size() > 1 && dir.endsWith(QLatin1Char('/')))
        dir.chop(1);
    return dir.startsWith(QLatin1Char('/')) ? dir : QStringLiteral("/tmp");
}

} // namespace

QString sandboxExecPath(const QString& bundlePath)
{
    const QString standIns = switches::value(switches::toolsDir);
    if (!standIns.isEmpty())
        return standIns + QStringLiteral("/sandbox-exec");
    if (bundlePath.isEmpty())
        return {};
    return bundlePath + QStringLiteral("/Contents/MacOS/sandbox-exec");
}

bool sandboxStarts(const QString& program)
{
    const QByteArray path = QFile::encodeName(program);
    struct stat st {};
    if (path.isEmpty() || ::stat(path.constData(), &st) != 0)
        return false;
    // One answer per program file: a file put in its place is asked anew.
    using Key = std::tuple<QByteArray, dev_t, ino_t, off_t, time_t, long>;
    static std::mutex lock;
    static std::map<Key, bool> answers;
    // Size and modification time are in the key, so a file rewritten in place is also asked anew.
    // Failures are remembered like successes.
    const Key key{path, st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
    // Held while the child runs: a second caller waits and finds the answer instead of starting
    // the program again.
    std::lock_guard guard(lock);
    if (const auto it = answers.find(key); it != answers.end())
        return it->second;

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    char arg0[] = "sandbox-exec";
    char arg1[] = "--check";
    char* argv[] = {arg0, arg1, nullptr};
    // The child gets this one variable and nothing of our own environment.
    char pathVar[] = "PATH=/usr/bin:/bin";
    char* envp[] = {pathVar, nullptr};
    pid_t pid = -1;
    bool ok = ::posix_spawn(&pid, path.constData(), &actions, nullptr, argv, envp) == 0;
    posix_spawn_file_actions_destroy(&actions);
    if (ok) {
        int status = 0;
        pid_t waited;
        do {
            waited = ::waitpid(pid, &status, 0);
        } while (waited < 0 && errno == EINTR);
        // Death by a signal counts as a failure, just like a non-zero exit code.
        ok = waited == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    answers[key] = ok;
    return ok;
}

QString sandboxCheckLine(const QString& program)
{
    const QByteArray path = QFile::encodeName(program);
    int out[2];
    // Close-on-exec keeps both pipe ends out of the started program; the copy made on descriptor 1
    // does not carry the flag and stays open.
    if (path.isEmpty() || ::pipe2(out, O_CLOEXEC) != 0)
        return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    char arg0[] = "sandbox-exec";
    char arg1[] = "--check";
    char* argv[] = {arg0, arg1, nullptr};
    char pathVar[] = "PATH=/usr/bin:/bin";
    char* envp[] = {pathVar, nullptr};
    pid_t pid = -1;
    const bool started = ::posix_spawn(&pid, path.constData(), &actions, nullptr, argv, envp) == 0;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    QByteArray text;
    char buf[512];
    ssize_t n = 0;
    // End of file arrives only because our copy of the write end is closed by now. The size is
    // tested before each read, so the text can reach 4095 + 512 = 4607 bytes.
    while (started && text.size() < 4096 && ((n = ::read(out[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))) {
        if (n > 0)
            text.append(buf, n);
    }
    ::close(out[0]);
    int status = 0;
    if (!started)
        return {};
    // The read end is closed before this wait, so a child with more to print gets a broken pipe
    // instead of blocking for ever on a full one.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return {};
    return QString::fromUtf8(text.left(text.indexOf('\n')));
}

QStringList sandboxDesktopVariables()
{
    return {QStringLiteral("DISPLAY"), QStringLiteral("XAUTHORITY"), QStringLiteral("WAYLAND_DISPLAY"),
            QStringLiteral("XDG_RUNTIME_DIR"), QStringLiteral("PULSE_SERVER")};
}

namespace {

// Field 22 of /proc/PID/stat (the start time), 0 when unreadable.
unsigned long long startTimeOf(pid_t pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray text = stat.read(1024);
    // The process name stands in parentheses and may itself hold blanks or ')', so counting starts
    // after the last one.
    const qsizetype close = text.lastIndexOf(')');
    if (close < 0)
        return 0;
    // Fields from the third on, after ") ".
    const QList<QByteArray> fields = text.mid(close + 2).split(' ');
    // Index 0 is field 3, so field 22 is at index 22 - 3 = 19.
    return fields.size() > 19 ? fields[19].toULongLong() : 0;
}

QByteArray namespaceLink(const QByteArray& path)
{
    char target[64];
    const ssize_t n = ::readlink(path.constData(), target, sizeof target);
    return n > 0 ? QByteArray(target, static_cast<qsizetype>(n)) : QByteArray();
}

} // namespace

// The keeper file holds a process id and its start time. The id alone would not do, since it can
// pass to another process after the keeper ends.
std::optional<SandboxSession> sandboxSession(const QString& serverFolder)
{
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    const std::string folder = sandbox::session::folder(runtime.isEmpty() ? nullptr : runtime.constData(), ::getuid(),
                                                        QFile::encodeName(serverFolder).toStdString());
    const int fd = ::open((folder + "/" + sandbox::session::kKeeperFile).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    char buf[64] = {};
    const ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    long long pid = 0;
    unsigned long long start = 0;
    // The upper bound keeps the id within pid_t. A start of 0 is refused because startTimeOf
    // returns 0 for an unreadable process, and the two would then agree for one that is gone.
    if (n <= 0 || std::sscanf(buf, "%lld %llu", &pid, &start) != 2 || pid <= 1 || pid > 0x3fffffff || start == 0)
        return std::nullopt;
    const QByteArray proc = "/proc/" + QByteArray::number(pid);
    struct stat st {};
    // The owner of the /proc folder must be our own user, or the session is not taken as ours.
    if (startTimeOf(static_cast<pid_t>(pid)) != start || ::stat(proc.constData(), &st) != 0 || st.st_uid != ::getuid())
        return std::nullopt;
    const QByteArray ns = namespaceLink(proc + "/ns/pid");
    // Still the keeper once the link was read (not a process that took its id).
    if (ns.isEmpty() || ns == namespaceLink("/proc/self/ns/pid") || startTimeOf(static_cast<pid_t>(pid)) != start)
        return std::nullopt;
    return SandboxSession{ns, static_cast<pid_t>(pid)};
}

WineServerFolder wineServerFolder(const QString& prefix, const QString& sandboxTmp)
{
    struct stat st {};
    // A prefix that cannot be examined counts as device 0 and inode 0, giving "/server-0-0".
    if (::stat(QFile::encodeName(prefix).constData(), &st) != 0)
        st = {};
    // Both numbers are written in hexadecimal without padding: device 2049 and inode 4660 give
    // "/server-801-1234".
    const QString leaf = QStringLiteral("/server-%1-%2")
                             .arg(static_cast<qulonglong>(st.st_dev), 0, 16)
                             .arg(static_cast<qulonglong>(st.st_ino), 0, 16);
    // With a Debian name the two paths differ in their temporary folder only. Without one, both
    // are the same folder under /tmp.
    if (const QString base = debianServerBase(prefix); !base.isEmpty())
        return {plainTmp() + QLatin1Char('/') + base + leaf, sandboxTmp + QLatin1Char('/') + base + leaf};
    // For user 1000 this is "/tmp/.wine-1000". Only this parent is created here, not the server
    // folder below it.
    const QString user = QStringLiteral("/tmp/.wine-%1").arg(::getuid());
    ::mkdir(QFile::encodeName(user).constData(), 0700);   // an existing folder or a failure is ignored
    return {user + leaf, user + leaf};
}

} // namespace platform
