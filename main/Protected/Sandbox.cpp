// The protected mode's wrap: the switch, the profile, the sandbox-exec
// command line and environment, the Wine server directory and the test
// whether a process runs sandboxed.

#include "Protected/Sandbox.h"

#include "Brand.h"
#include "Paths.h"
#include "Protected/Entries.h"
#include "platform/ProcessTable.h"
#include "platform/SandboxExec.h"
#include "Settings.h"
#include "common/User.h"

#include <atomic>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

std::mutex& lock()
{
    static std::mutex m;
    return m;
}
bool g_active = false;

QString sandboxExec()
{
    return platform::sandboxExecPath(Brand::bundlePath());
}

QString engineRuntime()
{
    return Paths::engine() == WineEngine::arm64 ? Paths::arm64Runtime() : Paths::support() + QStringLiteral("/wine");
}

} // namespace

namespace Sandbox {

bool active()
{
    std::lock_guard guard(lock());
    return g_active;
}

namespace {
std::atomic<void (*)()> g_activeObserver{nullptr};
}

void setActive(bool on)
{
    bool changed = false;
    {
        std::lock_guard guard(lock());
        changed = g_active != on;
        g_active = on;
    }
    if (auto* observer = g_activeObserver.load(); changed && observer)
        observer();
}

void setActiveObserver(void (*observer)())
{
    g_activeObserver.store(observer);
}

std::optional<QString> profile()
{
    if (qEnvironmentVariableIsSet("CORVELLE_SANDBOX_PROFILE")) {
        const QString path = qEnvironmentVariable("CORVELLE_SANDBOX_PROFILE");
        struct stat st {};
        if (!path.isEmpty() && ::stat(QFile::encodeName(path).constData(), &st) == 0)
            return path;
    }
    const QString resources = Brand::resourcesPath();
    if (!resources.isEmpty()) {
        const QString bundled = resources + QStringLiteral("/sandbox/wine.sb");
        if (QFileInfo::exists(bundled))
            return bundled;
    }
    return std::nullopt;
}

bool available()
{
    if (!profile())
        return false;
    const QString program = sandboxExec();
    const QFileInfo exec(program);
    // Being there is not enough on this machine: the program must also be
    // able to make its namespaces here (asked once).
    return exec.isFile() && exec.isExecutable() && platform::sandboxStarts(program);
}

bool wanted()
{
    if (!available())
        return false;
    if (qEnvironmentVariableIsSet("CORVELLE_PROTECTED"))
        return qEnvironmentVariable("CORVELLE_PROTECTED") == QLatin1String("1");
    return Settings::shared().protectedMode();
}

QString exchange()
{
    return Paths::support() + QStringLiteral("/exchange");
}

QString tmp()
{
    return Paths::support() + QStringLiteral("/tmp");
}

QString runtimeFolder()
{
    return engineRuntime();
}

QString cache()
{
    return Paths::support() + QStringLiteral("/cache");
}

QString realPath(const QString& path)
{
    if (path.isEmpty())
        return path;
    char* resolved = ::realpath(QFile::encodeName(path).constData(), nullptr);
    if (!resolved)
        return path;
    const QString result = QFile::decodeName(resolved);
    std::free(resolved);
    return result;
}

namespace {
platform::WineServerFolder serverFolder()
{
    return platform::wineServerFolder(realPath(Paths::prefix()), realPath(tmp()));
}
} // namespace

QString sessionDir()
{
    return serverFolder().path;
}

bool sessionRunning()
{
    return entries::exists(sessionDir() + QStringLiteral("/socket"));
}

std::optional<Command> command(const QString& exe, const QStringList& args)
{
    const auto prof = profile();
    if (!prof || !available())
        return std::nullopt;
    QDir().mkpath(exchange());
    QDir().mkpath(tmp());
    QDir().mkpath(cache());
    QDir().mkpath(Paths::bin());
    // WINETMP is the server folder as plain Wine runs (and sessionRunning)
    // see it; WINEPORT the same folder where Wine inside the sandbox looks
    // for it. There is no /private/tmp here, so nothing is cut off.
    const platform::WineServerFolder server = serverFolder();
    std::vector<std::pair<QString, QString>> params{
        {QStringLiteral("WINETMP"), server.path},
        {QStringLiteral("WINEPORT"), server.sandboxed},
        {QStringLiteral("TOOLS"), realPath(Paths::bin())},
        {QStringLiteral("TMP"), realPath(tmp())},
        {QStringLiteral("RUNTIME"), realPath(engineRuntime())},
        {QStringLiteral("PREFIX"), realPath(Paths::prefix())},
        {QStringLiteral("EXCHANGE"), realPath(exchange())},
        {QStringLiteral("CACHE"), realPath(cache())},
    };
    std::sort(params.begin(), params.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    Command c;
    c.program = sandboxExec();
    c.args << QStringLiteral("-f") << *prof;
    for (const auto& [key, value] : params)
        c.args << QStringLiteral("-D") << key + QLatin1Char('=') + value;
    c.args << exe << args;
    return c;
}

Env environment(const Env& env)
{
    Env out = env;
    out[QStringLiteral("HOME")] = common::user::homeFolder();
    out[QStringLiteral("USER")] = common::user::loginName();
    out[QStringLiteral("LOGNAME")] = common::user::loginName();
    out[QStringLiteral("TMPDIR")] = realPath(tmp()) + QLatin1Char('/');
    // Programs that keep a cache (Wine among them) find the sandbox's own.
    out[QStringLiteral("XDG_CACHE_HOME")] = realPath(cache());
    // The display and the sound server: the run starts with nothing of the
    // launcher's environment but these (the sandbox passes their sockets).
    for (const QString& name : platform::sandboxDesktopVariables()) {
        if (!out.count(name) && qEnvironmentVariableIsSet(name.toLatin1().constData()))
            out[name] = qEnvironmentVariable(name.toLatin1().constData());
    }
    // A sandboxed run never loads the dock-name library, whichever loader
    // variable would carry it (LD_PRELOAD on this machine).
    out.erase(QStringLiteral("DYLD_INSERT_LIBRARIES"));
    out.erase(QStringLiteral("LD_PRELOAD"));
    out.erase(QStringLiteral("MTGO_DOCK_NAME"));
    return out;
}

bool isSandboxed(pid_t pid)
{
    return platform::ProcessTable::current().sandboxed(pid);
}

QString home()
{
    return Paths::prefix() + QStringLiteral("-home");
}

bool onCopy()
{
    return entries::isFolder(home());
}

} // namespace Sandbox
