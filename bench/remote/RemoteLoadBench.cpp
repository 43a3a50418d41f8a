// Remote Play's cost on the launcher's main thread, with the helper
// stand-in as the helper (tests/kit/fakehelper) and the launcher's own
// Remote Play controller:
// - the processor time a quiet helper adds against Remote Play off, in
//   percent of one core (goal: under 0.05 %); for comparison, what looking
//   up the prefix's real path at every tick of the device-link watch would
//   add;
// - the longest the main thread goes without turning its event loop while
//   the helper prints a 1-MiB burst of short lines (goal: 20 ms or less),
//   also without the time it waited for a processor, for three kinds of
//   line: chatter the launcher ignores, start requests it refuses (a log
//   line each, before limits) and distinct device notices (a notification
//   each, before limits); and how long the burst took to read.
//
// Usage: bench_remote_load [idle seconds each way, default 60]
// Runs in a temporary folder of its own; the offscreen platform unless the
// environment names another.

#include "Engine/Engine.h"
#include "RemoteBeta/RemoteHelper.h"
#include "Settings.h"
#include "Watchers/LinkDoor.h"
#include "bench/MainThread.h"

#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QGuiApplication>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <sys/resource.h>
#include <sys/stat.h>

namespace {

double cpuSeconds()
{
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void spin(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

bool spinUntil(const std::function<bool()>& cond, int ms)
{
    QElapsedTimer t;
    t.start();
    while (!cond()) {
        if (t.elapsed() > ms)
            return false;
        spin(5);
    }
    return true;
}

bool writeFile(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

// The processor time of this process over the seconds, in percent of a
// core.
double busyPercent(int seconds)
{
    const double before = cpuSeconds();
    QElapsedTimer wall;
    wall.start();
    spin(seconds * 1000);
    return (cpuSeconds() - before) / (wall.nsecsElapsed() / 1e9) * 100.0;
}

bool startHelper(const QString& helperDir, const QByteArray& script)
{
    if (!writeFile(helperDir + QStringLiteral("/helper.script"), script))
        return false;
    RemoteHelper& helper = RemoteHelper::shared();
    helper.start(false);   // goes on by itself
    return spinUntil([&] { return helper.running(); }, 30000);
}

void stopHelper()
{
    RemoteHelper::shared().stop();
    spin(200);
}

} // namespace

int main(int argc, char** argv)
{
    QTemporaryDir dir;
    if (!dir.isValid())
        return 1;
    const QString root = dir.path();
    for (const char* sub : {"support/logs", "home", "config", "data", "cache", "runtime", "helper",
                            "Bench.app/Contents/Resources"})
        QDir().mkpath(root + QLatin1Char('/') + QLatin1String(sub));
    QFile::setPermissions(root + QStringLiteral("/runtime"),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    writeFile(root + QStringLiteral("/Bench.app/Contents/Info.plist"),
              "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>"
              "<key>CFBundleDisplayName</key><string>Corvelle</string>"
              "<key>CFBundleIdentifier</key><string>local.corvelle.bench</string>"
              "<key>MTGORemoteHost</key><string>remote.example.test</string></dict></plist>");
    writeFile(root + QStringLiteral("/wine.sb"), "(version 1)\n");
    writeFile(root + QStringLiteral("/notify"), "status=2\n");
    // The launcher's log as a running launcher has it (its first line
    // creates it, once, with a flush to the disk).
    writeFile(root + QStringLiteral("/support/logs/launcher.log"), "");
    const std::pair<const char*, QString> values[] = {
        {"MTGO_SUPPORT", root + QStringLiteral("/support")},
        {"HOME", root + QStringLiteral("/home")},
        {"XDG_CONFIG_HOME", root + QStringLiteral("/config")},
        {"XDG_DATA_HOME", root + QStringLiteral("/data")},
        {"XDG_CACHE_HOME", root + QStringLiteral("/cache")},
        {"XDG_RUNTIME_DIR", root + QStringLiteral("/runtime")},
        {"CORVELLE_BUNDLE", root + QStringLiteral("/Bench.app")},
        {"CORVELLE_NOTIFY_STANDIN", root + QStringLiteral("/notify")},
        {"CORVELLE_DESKTOP_RECORD", root + QStringLiteral("/desktop.log")},
        {"CORVELLE_HOST_ARCH", QStringLiteral("arm64")},
        {"CORVELLE_SANDBOX_PROFILE", root + QStringLiteral("/wine.sb")},
        {"CORVELLE_REMOTE_HELPER", QStringLiteral(FAKEHELPER)},
        {"FAKEHELPER_DIR", root + QStringLiteral("/helper")},
    };
    for (const auto& [name, value] : values)
        qputenv(name, QFile::encodeName(value));
    for (const char* name : {"DBUS_SESSION_BUS_ADDRESS", "CORVELLE_REMOTE_SIG", "CORVELLE_MACOS_VERSION"})
        qunsetenv(name);
    if (!qEnvironmentVariableIsSet("DISPLAY") && !qEnvironmentVariableIsSet("WAYLAND_DISPLAY") &&
        !qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    const int idleSeconds = argc > 1 ? std::max(5, std::atoi(argv[1])) : 60;

    RemoteHelper::setTicketSourceForTests([]() -> QCoro::Task<std::optional<QString>> {
        co_return QStringLiteral("T-bench");
    });
    Settings::shared().setProtectedMode(true);
    // A game runs: start requests are refused with a log line each.
    Engine::shared().setPhase(Phase::Kind::running);
    const QString helperDir = root + QStringLiteral("/helper");

    // ---- a quiet helper against Remote Play off ----------------------------
    spin(1000);   // start-up work out of the way
    const double off = busyPercent(idleSeconds);
    if (!startHelper(helperDir, "wait\n")) {
        std::fprintf(stderr, "the helper did not start\n");
        return 1;
    }
    spin(1000);
    const double on = busyPercent(idleSeconds);
    stopHelper();
    std::printf("quiet helper, %d s each way: Remote Play off %.3f %% of a core, on %.3f %%: %+.3f %% "
                "(goal: under +0.05 %%)\n",
                idleSeconds, off, on, on - off);

    // What resolving the prefix's real path at every tick would add: the
    // look-up against the check the watch makes now.
    constexpr int rounds = 20000;
    QElapsedTimer t;
    t.start();
    qsizetype sink = 0;
    for (int i = 0; i < rounds; ++i)
        sink += QFile::encodeName(LinkDoor::ipadFlag()).size();
    const double resolveUs = t.nsecsElapsed() / 1e3 / rounds;
    const QByteArray flag = QFile::encodeName(LinkDoor::ipadFlag());
    t.restart();
    for (int i = 0; i < rounds; ++i) {
        struct stat st{};
        sink += ::lstat(flag.constData(), &st);
    }
    const double statUs = t.nsecsElapsed() / 1e3 / rounds;
    std::printf("device-link check: %.1f us a tick (%.4f %% of a core at one a second); the prefix looked up every "
                "tick would add %.1f us (%.4f %%)%s\n",
                statUs, statUs / 1e4, resolveUs, resolveUs / 1e4, sink == 42 ? " " : "");

    // ---- 1-MiB bursts of short lines ----------------------------------------
    const struct {
        const char* name;
        QByteArray script;
    } bursts[] = {
        {"chatter", "flood 1048576 [12:00:00.123] webrtc: stats: rtt=23ms fps=60\n"},
        {"start requests", "flood 1048576 [12:00:00] iPad asks to start MTGO\n"},
        {"distinct device notices", "numbered 24000 [12:00:00] remote device: 198.51.%n|Lisbon|x|PT|remote\n"},
    };
    bool allWithin = true;
    for (const auto& b : bursts) {
        const QByteArray marker = "654321";
        // The burst comes a moment after the start, so that only its
        // reading is watched (the start itself writes a usage event).
        if (!startHelper(helperDir, "sleep 500\n" + b.script + "out [12:00:01] enter this Mac's number there: " +
                                        marker + "\n")) {
            std::fprintf(stderr, "%s: the helper did not start\n", b.name);
            return 1;
        }
        bench::MainThreadWatch watch;
        watch.start(50);
        QElapsedTimer took;
        took.start();
        if (!spinUntil([&] { return RemoteHelper::shared().pairNumber() == QString::fromLatin1(marker); }, 120000)) {
            std::fprintf(stderr, "%s: the burst was not read within 120 s\n", b.name);
            return 1;
        }
        const double seconds = took.nsecsElapsed() / 1e9 - 0.5;
        stopHelper();
        allWithin = allWithin && watch.longestOwnGapMs() <= 20.0;
        std::printf("1-MiB burst of %s: longest main-thread block %.1f ms (%.1f ms with waits for a processor), "
                    "read in about %.2f s (goal: 20 ms or less)\n",
                    b.name, watch.longestOwnGapMs(), watch.longestGapMs(), seconds);
    }
    return allWithin && on - off < 0.05 ? 0 : 2;
}
