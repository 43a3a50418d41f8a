// The monitor with real parts: a small Windows program (built with
// mingw-w64) plays ClickOnce's service and then the game under Debian's
// Wine, on an X server of the test's own (Xvfb). The monitor finds the
// service through the real process table and its window through the real
// window list (a service with a window on screen is never idle; once its
// window is gone it is, and ClickOnce is restarted), sees the game start,
// and ends the session when the game exits. The monitor's passes are driven
// by the fake clock; the processes run in real time.
//
// The test program runs itself a second time inside a PID namespace of its
// own, next to the X server: finding processes by pattern then sees only
// this test's. The server runs without a lock file and listens only on its
// abstract socket, so that nothing of it can be left in /tmp; Wine keeps its
// server folder in the test's TMPDIR.

#include "tests/monitor/MonitorFixture.h"

#include "Paths.h"
#include "platform/ProcessTable.h"
#include "platform/Windows.h"
#include "tests/kit/Kit.h"
#include "tests/kit/PidNamespace.h"
#include "tests/kit/ScopedEnv.h"
#include "tests/kit/WineFolders.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QTemporaryDir>

using namespace apptest;
using namespace launchtest;
using namespace monitortest;

namespace {

constexpr char kInner[] = "CORVELLE_MONITOR_REALWINE_INNER";
const QString kWine = QStringLiteral("/usr/lib/wine/wine64");
const QString kWineserver = QStringLiteral("/usr/lib/wine/wineserver64");
const QString kServicePath = QStringLiteral("C:\\windows\\Microsoft.NET\\Framework64\\v4.0.30319\\dfsvc.exe");
const QString kGamePath = QStringLiteral("C:\\users\\me\\AppData\\Local\\Apps\\2.0\\X\\mtgo..tion_1\\MTGO.exe");

QString program()
{
    return kit::buildDir() + QStringLiteral("/tests/monitor/GameWindow.exe");
}

bool inner()
{
    return qEnvironmentVariable(kInner) == QLatin1String("1");
}

class RealWineMonitor : public MonitorTest {
protected:
    // The fixture's world only where the monitor runs: inside the namespace.
    void SetUp() override
    {
        if (inner())
            MonitorTest::SetUp();
    }
    void TearDown() override
    {
        if (inner())
            MonitorTest::TearDown();
    }

    void followTheProgram();

    // The Unix path of a Windows path in the prefix's C: drive.
    static QString unixPath(const QString& windowsPath)
    {
        return prefix() + QStringLiteral("/drive_c/") + windowsPath.mid(3).replace(QLatin1Char('\\'), QLatin1Char('/'));
    }
    static std::optional<pid_t> running(const QString& pattern) { return platform::ProcessTable::current().first(pattern); }
    static bool hasWindow(const QString& pattern)
    {
        const std::optional<pid_t> pid = running(pattern);
        return pid && ClickOnceWatch::hasWindow(*pid);
    }
    // What ran and what runs, for a failure's message.
    std::string diagnosis() const
    {
        QStringList lines = logMessages();
        for (const kit::FakeWineCall& call : calls())
            lines << call.program + QLatin1Char(' ') + call.args.join(QLatin1Char(' '));
        for (const platform::ProcessInfo& p : platform::ProcessTable::current().list())
            lines << QString::number(p.pid) + QLatin1Char(' ') + QString::fromUtf8(p.commandLine);
        if (const auto list = platform::windows()) {
            for (const platform::WindowInfo& w : *list)
                lines << QStringLiteral("window of %1 %2").arg(w.pid).arg(w.onScreen ? "on screen" : "hidden");
        }
        return lines.join(QLatin1Char('\n')).toStdString();
    }
    static QProcessEnvironment wineEnv()
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("WINEPREFIX"), prefix());
        env.insert(QStringLiteral("WINEDEBUG"), QStringLiteral("-all"));
        // A plain prefix, without Wine's Mono and Gecko installers.
        env.insert(QStringLiteral("WINEDLLOVERRIDES"), QStringLiteral("mscoree,mshtml,winemenubuilder.exe="));
        return env;
    }
};

// The part that runs beside the X server.
void RealWineMonitor::followTheProgram()
{
    // The real window list and the namespace's own processes, read from
    // /proc, in place of the scripted ones.
    const kit::ScopedEnv realWindows("CORVELLE_WINDOWS", std::nullopt);
    platform::ProcessTable::install(nullptr);

    // The runtime hands every call to Debian's Wine; the first game start
    // brings up "ClickOnce's service", the next the game (a rule counts the
    // calls that reach it).
    const auto start = [](const QString& path) {
        return QJsonObject{{QStringLiteral("contains"), QStringLiteral("ShOpenVerbApplication")},
                           {QStringLiteral("occurrence"), 1},
                           {QStringLiteral("replaceArgs"), QJsonArray{QStringLiteral("start"), path}}};
    };
    script({{QStringLiteral("rules"), QJsonArray{start(kServicePath), start(kGamePath)}},
            {QStringLiteral("passthrough"), QJsonObject{{QStringLiteral("wine"), kWine}, {QStringLiteral("wineserver"), kWineserver}}}});
    QDir(prefix()).removeRecursively();
    const kit::RunResult boot = kit::bootPrefix(kWine, kWineserver, wineEnv());
    ASSERT_EQ(boot.exitCode, 0) << boot.err.constData();
    for (const QString& path : {kServicePath, kGamePath}) {
        QDir().mkpath(QFileInfo(unixPath(path)).path());
        ASSERT_TRUE(QFile::copy(program(), unixPath(path)));
    }

    const QString service = GameMonitor::clickOnceService;
    monitor().newLaunch();
    engine().setPhase(Phase::Kind::launching);
    engine().startGame();
    engine().startMonitor();
    effects.clear();

    // ClickOnce's service shows a window (its update dialog): never idle.
    // (Wine's "start" names it too, until it ends.)
    ASSERT_TRUE(kit::spinUntil([&] { return hasWindow(service); }, 120000)) << diagnosis();
    // A window list the X server answers too late for (a loaded machine) is
    // no list for that pass, and the passes here follow each other without
    // the monitor's two seconds between them: each pass comes once the
    // server answers again. An idle pass now and then, never the restart.
    for (int pass = 1; pass <= 50; ++pass) {
        ASSERT_TRUE(kit::spinUntil([&] { return hasWindow(service); }, 120000)) << "pass " << pass << '\n' << diagnosis();
        passes(1);
        ASSERT_LT(monitor().clickOnce().idleTicks(), ClickOnceWatch::idlePassesTolerated) << "pass " << pass << '\n' << diagnosis();
    }
    ASSERT_TRUE(kit::spinUntil([&] {
        if (!hasWindow(service))
            return false;
        passes(1);
        return monitor().clickOnce().idleTicks() == 0;
    }, 120000)) << diagnosis();
    EXPECT_EQ(monitor().clickOnce().restarts(), 0);
    EXPECT_EQ(wineserverKills(), 0);
    EXPECT_TRUE(engine().phase().is(Phase::Kind::launching));

    // The dialog goes, the service stays and does nothing: 44 idle passes
    // are borne, the 45th restarts ClickOnce, and this time the game comes.
    const pid_t first = *running(service);
    kit::writeFile(unixPath(kServicePath) + QStringLiteral(".close"), "");
    ASSERT_TRUE(kit::spinUntil([&] { return !ClickOnceWatch::hasWindow(first); })) << diagnosis();
    for (int idle = 1; idle <= ClickOnceWatch::idlePassesTolerated; ++idle) {
        passes(1);
        ASSERT_EQ(monitor().clickOnce().idleTicks(), idle) << diagnosis();
    }
    EXPECT_EQ(wineserverKills(), 0);
    passes(1);
    ASSERT_TRUE(kit::spinUntil([&] { return eventNames().contains(QStringLiteral("clickonce_stuck")); })) << diagnosis();
    EXPECT_EQ(wineserverKills(), 1);
    EXPECT_FALSE(running(service).has_value());
    EXPECT_TRUE(logMessages().contains(QStringLiteral("ClickOnce idle for 90 s, restarting it")));
    pauseEnds();
    // Wine's "start", which names the game in its command line, has gone
    // once the game's process is the first to match and shows its window.
    ASSERT_TRUE(kit::spinUntil([&] { return hasWindow(Paths::gameProcess); }, 120000)) << diagnosis();

    // The game appears: the first sight.
    const pid_t game = *running(Paths::gameProcess);
    passes(1);
    EXPECT_TRUE(engine().phase().is(Phase::Kind::running));
    EXPECT_TRUE(engine().gameSeen());
    EXPECT_TRUE(effects.contains(QStringLiteral("keep awake %1").arg(game))) << effects.join('\n').toStdString();
    passes(5);
    EXPECT_TRUE(engine().phase().is(Phase::Kind::running));

    // The game exits: the end of the session.
    kit::writeFile(unixPath(kGamePath) + QStringLiteral(".quit"), "");
    ASSERT_TRUE(kit::spinUntil([&] { return !running(Paths::gameProcess); })) << diagnosis();
    passes(1);
    ASSERT_TRUE(kit::spinUntil([&] { return engine().phase().is(Phase::Kind::ready); })) << diagnosis();
    EXPECT_EQ(wineserverKills(), 2);
    QStringList names = eventNames();
    names.removeAll(QStringLiteral("launch_waiting"));
    EXPECT_EQ(names, (QStringList{QStringLiteral("clickonce_stuck"), QStringLiteral("game_started"), QStringLiteral("game_ended")}));
    kit::run(kWineserver, {QStringLiteral("-w")}, wineEnv(), 120000);
}

} // namespace

TEST_F(RealWineMonitor, FollowsAWindowsProgramThroughTheProcessTableAndTheWindowList)
{
    if (inner()) {
        followTheProgram();
        return;
    }
    if (!QFileInfo(kWine).isExecutable() || !QFileInfo(kWineserver).isExecutable())
        GTEST_SKIP() << "no Debian Wine on this machine";
    if (!QFileInfo::exists(QStringLiteral("/usr/bin/Xvfb")))
        GTEST_SKIP() << "no Xvfb";
    ASSERT_TRUE(QFileInfo::exists(program())) << "the mingw-w64 test program was not built: " << program().toStdString();
    if (!kit::pidNamespaceAvailable())
        GTEST_SKIP() << "no PID namespaces here (unshare -fp --mount-proc)";
    QTemporaryDir work;
    ASSERT_TRUE(work.isValid());
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QString::fromLatin1(kInner), QStringLiteral("1"));
    env.insert(QStringLiteral("WORK"), work.path());
    env.insert(QStringLiteral("SELF"), QCoreApplication::applicationFilePath());
    env.insert(QStringLiteral("FILTER"), QStringLiteral("RealWineMonitor.FollowsAWindowsProgramThroughTheProcessTableAndTheWindowList"));
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    const QString script = kit::withXvfb(QStringLiteral(R"sh(
# Wine's server folder and the test's own temporary folders go with WORK.
mkdir -m 700 "$WORK/tmp"
export TMPDIR="$WORK/tmp"
"$SELF" --gtest_filter="$FILTER"
status=$?
)sh"));
    const kit::RunResult r = kit::runInPidNamespace(script, env, 560000);
    EXPECT_EQ(r.exitCode, 0) << r.out.toStdString() << r.err.toStdString();
    EXPECT_TRUE(r.out.contains("[  PASSED  ] 1 test")) << r.out.toStdString();
    EXPECT_TRUE(r.out.contains("xvfb ended 0")) << r.out.toStdString();
}
