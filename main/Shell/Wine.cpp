/*
 * Builds the command and environment for running Windows programs under Wine. The two-argument
 * wineCommand is where the sandbox decision is made: wine() awaits its result through run() and
 * returns the output, and spawnWine() hands it to spawn() and leaves the program running. Callers
 * who pass no environment get wineEnv(). stopWineSession() goes around this path and runs the
 * wineserver directly.
 */
#include "Shell/Wine.h"

#include "Clock.h"
#include "Paths.h"
#include "Protected/Sandbox.h"
#include "Shell/Log.h"

namespace Shell {

namespace {

QString wineDebug()
{
    return qEnvironmentVariableIsSet("MTGO_WINEDEBUG") ? qEnvironmentVariable("MTGO_WINEDEBUG")
                                                        : QStringLiteral("-all");
}

// A variable that is set but empty still counts as set, so an empty value is passed on and the
// fallback is not used.
QString gcConcurrent(const char* fallback)
{
    return qEnvironmentVariableIsSet("MTGO_GC_CONCURRENT") ? qEnvironmentVariable("MTGO_GC_CONCURRENT")
                                                           : QLatin1String(fallback);
}

} // namespace

Env wineEnv()
{
    const bool arm64 = Paths::engine() == WineEngine::arm64;
    const QString wb = Paths::wineBin();
    Env env{
        {QStringLiteral("WINEPREFIX"), Paths::prefix()},
        {QStringLiteral("WINEARCH"), QStringLiteral("win64")},
        {QStringLiteral("WINEDEBUG"), wineDebug()},
        {QStringLiteral("LANG"), QStringLiteral("en_US.UTF-8")},
        {QStringLiteral("LC_ALL"), QStringLiteral("en_US.UTF-8")},
        {QStringLiteral("PATH"), wb + QStringLiteral(":/usr/bin:/bin:/usr/sbin:/sbin")},
        {QStringLiteral("COMPlus_NoGuiFromShim"), QStringLiteral("1")},
    };
    // The runtime settings differ by engine: without an override, concurrent garbage collection is
    // "1" on arm64 and "0" otherwise.
    if (arm64) {
        env[QStringLiteral("COMPlus_gcConcurrent")] = gcConcurrent("1");
        env[QStringLiteral("WINEDLLOVERRIDES")] = QStringLiteral("winemenubuilder.exe=;d3d9=b");
        env[QStringLiteral("DYLD_FALLBACK_LIBRARY_PATH")] = Paths::arm64Resources() + QStringLiteral("/lib:/usr/lib");
    } else {
        env[QStringLiteral("WINEMSYNC")] = QStringLiteral("1");
        env[QStringLiteral("WINEESYNC")] = QStringLiteral("1");
        env[QStringLiteral("COMPlus_GCgen0size")] = QStringLiteral("0x30000000");
        env[QStringLiteral("COMPlus_gcConcurrent")] = gcConcurrent("0");
        env[QStringLiteral("WINEDLLOVERRIDES")] = QStringLiteral("winemenubuilder.exe=d");
    }
    return env;
}

WineCommand wineCommand(const QStringList& args)
{
    return wineCommand(args, wineEnv());
}

WineCommand wineCommand(const QStringList& args, const Env& env)
{
    const QString wine = Paths::gameWine();
    // The sandboxed form carries clean = true, so the child gets just the environment returned by
    // Sandbox::environment and inherits nothing from the launcher. The plain form lays env over
    // the launcher's own environment.
    if (Sandbox::active()) {
        if (auto cmd = Sandbox::command(wine, args))
            return {cmd->program, cmd->args, Sandbox::environment(env), true};
        log(QStringLiteral("protected mode: the profile is missing, Wine runs without it"));
    }
    return {wine, args, env, false};
}

QCoro::Task<QString> wine(const QStringList& args)
{
    const WineCommand c = wineCommand(args, wineEnv());
    co_return co_await run(c.exe, c.args, c.env, c.clean);
}

Task spawnWine(const QStringList& args)
{
    return spawnWine(args, wineEnv());
}

Task spawnWine(const QStringList& args, const Env& env, const QString& log)
{
    const WineCommand c = wineCommand(args, env);
    return spawn(c.exe, c.args, c.env, log, c.clean);
}

QCoro::Task<> stopWineSession()
{
    const QStringList args{QStringLiteral("-k")};
    co_await run(Paths::gameWineserver(), args, wineEnv(), false);
    // The wait is bounded: at most 50 sleeps of 200 ms, about 10 seconds. The method returns after
    // that even if the session is still running, so its return does not prove that the session has
    // ended.
    for (int pass = 0; pass < 50; ++pass) {
        if (Sandbox::sessionRunning())
            co_await Clock::get().sleep(std::chrono::milliseconds(200));
    }
}

} // namespace Shell
