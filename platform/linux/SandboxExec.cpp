#include "platform/SandboxExec.h"

#include "platform/TestSwitches.h"

#include <QFile>
#include <QRegularExpression>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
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
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= 64)
        n = ::read(fd, buf, 64);
    ::close(fd);
    if (n <= 0)
        return {};
    static const QRegularExpression name(QRegularExpression::anchoredPattern(QStringLiteral("wine-[A-Za-z0-9]{6}")));
    const QString text = QString::fromLatin1(buf, static_cast<int>(n)).trimmed();
    return name.match(text).hasMatch() ? text : QString();
}

QString plainTmp()
{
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
    const Key key{path, st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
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
        ok = waited == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    answers[key] = ok;
    return ok;
}

QStringList sandboxDesktopVariables()
{
    return {QStringLiteral("DISPLAY"), QStringLiteral("XAUTHORITY"), QStringLiteral("WAYLAND_DISPLAY"),
            QStringLiteral("XDG_RUNTIME_DIR"), QStringLiteral("PULSE_SERVER")};
}

WineServerFolder wineServerFolder(const QString& prefix, const QString& sandboxTmp)
{
    struct stat st {};
    if (::stat(QFile::encodeName(prefix).constData(), &st) != 0)
        st = {};
    const QString leaf = QStringLiteral("/server-%1-%2")
                             .arg(static_cast<qulonglong>(st.st_dev), 0, 16)
                             .arg(static_cast<qulonglong>(st.st_ino), 0, 16);
    if (const QString base = debianServerBase(prefix); !base.isEmpty())
        return {plainTmp() + QLatin1Char('/') + base + leaf, sandboxTmp + QLatin1Char('/') + base + leaf};
    const QString user = QStringLiteral("/tmp/.wine-%1").arg(::getuid());
    ::mkdir(QFile::encodeName(user).constData(), 0700);   // an existing folder or a failure is ignored
    return {user + leaf, user + leaf};
}

} // namespace platform
