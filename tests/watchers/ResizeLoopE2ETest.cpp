// The window trace against a real X server with two displays and a real
// client whose window changes its size in a loop (kit's xresizer, its
// command line reading like the game's). The test program runs itself a
// second time inside a PID namespace of its own, next to an Xvfb and the
// client, with the xcb platform: its process table then holds only them,
// and the window list is the X server's.
//
// Xvfb has one screen of 2304x800 that the client divides into two RandR
// monitors, "Left" 0,0 1280x800 and "Right" 1280,0 1024x768: each becomes a
// display of its own for Qt and for the trace. The server runs without a
// lock file and listens only on its abstract socket (no socket folder), so
// that nothing of it can be left in /tmp, and it needs no /tmp/.X11-unix.

#include "tests/watchers/WatchersFixture.h"

#include "Paths.h"
#include "Shell.h"
#include "Watchers/MemoryWatch.h"
#include "Watchers/WindowTrace.h"
#include "platform/Windows.h"
#include "tests/kit/Kit.h"
#include "tests/kit/PidNamespace.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QJsonObject>
#include <QTemporaryDir>

#include <csignal>

using namespace watchers;
using namespace std::chrono_literals;

namespace {

const QString kTwoDisplays = QStringLiteral("1 (main): Left 0,0 1280x800 visible 0,0 1280x800 @1.0x | "
                                            "2: Right 1280,0 1024x768 visible 1280,0 1024x768 @1.0x");

bool inChild()
{
    return !qEnvironmentVariableIsEmpty("WATCHERS_E2E_CHILD");
}

// The client's window as the X server has it now.
std::optional<platform::WindowInfo> clientWindow(pid_t pid)
{
    const auto sample = platform::sampleWindowsOf(pid);
    if (!sample || sample->windows.empty())
        return std::nullopt;
    return sample->windows.front();
}

// Waits until the client's window differs from the last one seen, then lets
// the trace take one sample on the fake clock.
void tickAfterChange(FakeClock& clock, pid_t pid, QRect& seen)
{
    ASSERT_TRUE(kit::waitUntil([&] {
        const auto w = clientWindow(pid);
        return w && w->bounds != seen;
    }, 10000));
    seen = clientWindow(pid).value_or(platform::WindowInfo{}).bounds;
    clock.advance(250ms);
}

void expectLoopReport(const QJsonObject& event)
{
    const QJsonObject props = event.value(QStringLiteral("props")).toObject();
    EXPECT_GE(props.value(QStringLiteral("changes")).toInt(), 12);
    EXPECT_EQ(props.value(QStringLiteral("pattern")).toString(), QStringLiteral("oscillate"));
    EXPECT_EQ(props.value(QStringLiteral("screens")).toInt(), 2);
    EXPECT_EQ(props.value(QStringLiteral("sizes")).toInt(), 2);
}

// The part that runs beside the X server.
void traceTheClient()
{
    ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb"));
    // The client runs in the prefix the script named, which is this
    // launcher's: a game of another prefix is not the game.
    QDir().mkpath(Paths::prefix());
    ASSERT_TRUE(QFile::link(Paths::prefix(), qEnvironmentVariable("WORK") + QStringLiteral("/prefix")));
    const std::optional<pid_t> client = Shell::pid(Paths::gameProcess);
    ASSERT_TRUE(client.has_value());
    WindowTrace& trace = WindowTrace::shared();

    // On the real clock: the loop is found and reported.
    trace.start();
    EXPECT_EQ(logMessages().filter(QStringLiteral("screens: ")),
              QStringList{QStringLiteral("screens: ") + kTwoDisplays + QStringLiteral(" | separate Spaces: on")});
    ASSERT_TRUE(waitFor([] { return !events(QStringLiteral("window_resize_loop")).isEmpty(); }, 60000))
        << logMessages().join(QLatin1Char('\n')).toStdString();
    trace.stop();
    auto reports = events(QStringLiteral("window_resize_loop"));
    ASSERT_EQ(reports.size(), 1);
    expectLoopReport(reports[0]);
    const QJsonObject first = reports[0].value(QStringLiteral("props")).toObject();
    EXPECT_EQ(first.value(QStringLiteral("screen_w")).toInt(), 1024);   // the window is on "Right"
    const auto window = clientWindow(*client);
    ASSERT_TRUE(window.has_value());
    const QString name = QStringLiteral("MTGO window %1 ").arg(window->id);
    ASSERT_EQ(logMessages().filter(QStringLiteral("changed size")).size(), 1);
    EXPECT_TRUE(logMessages().filter(QStringLiteral("changed size")).first().startsWith(name + QStringLiteral("changed size ")));
    EXPECT_TRUE(logMessages().filter(QStringLiteral("changed size")).first().endsWith(
        QStringLiteral(" times in 10 s (resize loop?). Screens: ") + kTwoDisplays + QStringLiteral(" | separate Spaces: on")));

    // On a fake clock from here: each sample sees the client's next size.
    FakeClock clock(QDateTime::currentDateTimeUtc());
    Clock::install(&clock);
    trace.start();
    QRect seen;
    // A second loop within the minute is not reported...
    for (int i = 0; i < 60 && trace.samples().size() < 14 && !testing::Test::HasFatalFailure(); ++i)
        tickAfterChange(clock, *client, seen);
    ASSERT_EQ(trace.samples().size(), 14u);
    EXPECT_EQ(events(QStringLiteral("window_resize_loop")).size(), 1);
    // ...one after it is.
    clock.advance(61s);
    for (int i = 0; i < 60 && events(QStringLiteral("window_resize_loop")).size() < 2 && !testing::Test::HasFatalFailure(); ++i)
        tickAfterChange(clock, *client, seen);
    reports = events(QStringLiteral("window_resize_loop"));
    ASSERT_EQ(reports.size(), 2);
    expectLoopReport(reports[1]);
    EXPECT_EQ(logMessages().filter(QStringLiteral("changed size")).size(), 2);

    // The client moves its window to the first display.
    ::kill(*client, SIGUSR1);
    ASSERT_TRUE(kit::waitUntil([&] {
        const auto w = clientWindow(*client);
        return w && w->bounds.topLeft() == QPoint(100, 100);
    }, 10000));
    clock.advance(250ms);
    const QStringList moves = logMessages().filter(QStringLiteral(" moved to screen "));
    ASSERT_EQ(moves.size(), 1);
    EXPECT_TRUE(moves[0].startsWith(name + QStringLiteral("moved to screen 1: 100,100 "))) << moves[0].toStdString();

    // The second display goes away.
    ::kill(*client, SIGUSR2);
    ASSERT_TRUE(waitFor([] { return !logMessages().filter(QStringLiteral("screens changed: ")).isEmpty(); }));
    EXPECT_EQ(logMessages().filter(QStringLiteral("screens changed: ")),
              QStringList{QStringLiteral("screens changed: 1 (main): Left 0,0 1280x800 visible 0,0 1280x800 @1.0x | "
                                         "separate Spaces: on")});

    // Asked to quit, the client closes its window and ends; the trace stops
    // by itself once the game's process is no more.
    MemoryWatch::shared().quit({*client, QStringLiteral("xresizer"), {}, 0, *client});
    ASSERT_TRUE(kit::waitUntil([&] { return !clientWindow(*client).has_value(); }, 10000));
    for (int i = 0; i < 40 && trace.sampling(); ++i)
        clock.advance(250ms);
    EXPECT_FALSE(trace.sampling());
    Clock::install(nullptr);
}

} // namespace

TEST(ResizeLoopE2E, ALoopingWindowOnTwoDisplaysIsReportedOnceAMinute)
{
    if (inChild()) {
        traceTheClient();
        return;
    }
    if (!QFile::exists(QStringLiteral("/usr/bin/Xvfb")))
        GTEST_SKIP() << "no Xvfb";
    if (!kit::pidNamespaceAvailable())
        GTEST_SKIP() << "no PID namespaces here";
    QTemporaryDir work;
    ASSERT_TRUE(work.isValid());
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("WATCHERS_E2E_CHILD"), QStringLiteral("1"));
    env.insert(QStringLiteral("WORK"), work.path());
    env.insert(QStringLiteral("SELF"), QCoreApplication::applicationFilePath());
    env.insert(QStringLiteral("RESIZER"), kit::buildDir() + QStringLiteral("/kit-bin/xresizer"));
    // Given through the environment: the script's own command line must not
    // read like the game's.
    env.insert(QStringLiteral("GAME"), QString::fromLatin1(R"(C:\users\me\AppData\Local\Apps\2.0\MTGO.exe)"));
    env.insert(QStringLiteral("FILTER"), QStringLiteral("ResizeLoopE2E.ALoopingWindowOnTwoDisplaysIsReportedOnceAMinute"));
    const QString script = kit::withXvfb(QStringLiteral(R"sh(
mkdir -m 700 "$WORK/runtime"
export QT_QPA_PLATFORM=xcb XDG_RUNTIME_DIR="$WORK/runtime"
WINEPREFIX="$WORK/prefix" "$RESIZER" --monitors "$GAME" >"$WORK/client.out" 2>&1 &
client=$!
for i in $(seq 1 1000); do grep -q '^ready' "$WORK/client.out" 2>/dev/null && break; sleep 0.01; done
grep -q '^ready' "$WORK/client.out" || { echo "no client"; cat "$WORK/client.out"; exit 1; }
"$SELF" --gtest_filter="$FILTER"
status=$?
kill $client 2>/dev/null; wait $client
echo "client: $(cat "$WORK/client.out" | tr '\n' ' ')"
)sh"), QStringLiteral("2304x800x24"));
    const kit::RunResult r = kit::runInPidNamespace(script, env, 170000);
    EXPECT_EQ(r.exitCode, 0) << r.out.toStdString() << r.err.toStdString();
    EXPECT_TRUE(r.out.contains("[  PASSED  ] 1 test")) << r.out.toStdString();
    EXPECT_TRUE(r.out.contains("client: ready ")) << r.out.toStdString();
    EXPECT_TRUE(r.out.contains(" closed ")) << r.out.toStdString();   // it took the close request
    EXPECT_TRUE(r.out.contains("xvfb ended 0")) << r.out.toStdString();
}
