// The default build's runtime with real parts: the runtime folder made from
// Debian's Wine as install.sh makes it (its "wine" the payload's winestart,
// "wine64" and "wineserver" links to the system's programs), a small Windows
// program (built with mingw-w64) as the game, on an X server of the test's
// own with a window manager (openbox). The game's processes run
// /usr/lib/wine/wine64, outside the support folder: their window is still
// the game's window, plain and in the sandbox, so a protected game whose
// window shows keeps its protected mode past the 120-second check; Show game
// brings the game's window back, plain and in the sandbox, minimised or
// behind another one. The monitor's passes are driven by the fake clock; the
// processes run in real time.
//
// The test program runs itself a second time as the first process of a PID
// namespace of its own (finding processes by pattern sees only this test's),
// with a private /tmp and network beside an X server as a desktop has one
// (its socket file and a cookie: a program in the sandbox reaches it there).

#include "tests/monitor/MonitorFixture.h"

#include "Paths.h"
#include "Protected/Sandbox.h"
#include "Shell.h"
#include "WindowControl.h"
#include "platform/ProcessTable.h"
#include "platform/Windows.h"
#include "tests/kit/Kit.h"
#include "tests/kit/PidNamespace.h"
#include "tests/kit/ScopedEnv.h"
#include "tests/kit/WineFolders.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QProcess>

using namespace apptest;
using namespace launchtest;
using namespace monitortest;

namespace {

constexpr char kInner[] = "CORVELLE_SYSTEM_RUNTIME_INNER";
const QString kSystemWine = QStringLiteral("/usr/lib/wine");
const QString kGamePath = QStringLiteral("C:\\users\\me\\AppData\\Local\\Apps\\2.0\\X\\mtgo..tion_1\\MTGO.exe");
const QString kPlay = QStringLiteral("C:\\play.bat");
// A safety net for waits on a loaded machine, no shorter than the test's
// time-out.
constexpr int kWait = 600000;
// The run inside ends within the test's time-out; ctest ends it otherwise.
constexpr int kOuterWait = 3600000;

QString program()
{
    return kit::buildDir() + QStringLiteral("/tests/monitor/GameWindow.exe");
}

bool inner()
{
    return qEnvironmentVariable(kInner) == QLatin1String("1");
}

QByteArray tool(const QString& name, const QStringList& args)
{
    return kit::run(name, args, QProcessEnvironment::systemEnvironment(), 60000).out.trimmed();
}

// The X window of the game's process on screen, as the window list has it
// (in decimal, as xdotool names windows).
QString gameWindowId()
{
    const std::optional<pid_t> game = Shell::pid(Paths::gameProcess);
    const auto list = platform::windows();
    if (!game || !list)
        return {};
    const pid_t alias = platform::windowPidOf(*game);
    for (const platform::WindowInfo& w : *list) {
        if ((w.pid == *game || w.pid == alias) && w.onScreen && w.bounds.width() >= 300 && w.bounds.height() >= 200)
            return QString::number(w.id);
    }
    return {};
}

bool viewable(const QString& id)
{
    return !id.isEmpty() && tool(QStringLiteral("xwininfo"), {QStringLiteral("-id"), id}).contains("IsViewable");
}

// The window the window manager has made active, in decimal as xdotool
// names windows.
QString activeWindow()
{
    return QString::fromLatin1(tool(QStringLiteral("xdotool"), {QStringLiteral("getactivewindow")}));
}

class SystemRuntime : public MonitorTest {
protected:
    void SetUp() override
    {
        if (!inner())
            return;
        MonitorTest::SetUp();
        // The real window list and the namespace's own processes.
        realWindows.emplace("CORVELLE_WINDOWS", std::nullopt);
        platform::ProcessTable::install(nullptr);
        layOutSystemRuntime();
    }
    void TearDown() override
    {
        if (!inner())
            return;
        Sandbox::setActive(false);
        kit::endServer(Paths::gameWineserver(), wineEnv());
        realWindows.reset();
        MonitorTest::TearDown();
    }

    // The runtime folder as install.sh lays it out from the system's Wine,
    // and the build's payload settings that declare it.
    static void layOutSystemRuntime()
    {
        const QString bin = Paths::wineBin();
        QDir(bin).removeRecursively();
        ASSERT_TRUE(QDir().mkpath(bin));
        ASSERT_TRUE(QFile::copy(kit::bundleDir() + QStringLiteral("/Contents/Resources/payload/winestart"), bin + QStringLiteral("/wine")));
        QFile::setPermissions(bin + QStringLiteral("/wine"), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        ASSERT_TRUE(QFile::link(kSystemWine + QStringLiteral("/wine64"), bin + QStringLiteral("/wine64")));
        ASSERT_TRUE(QFile::link(kSystemWine + QStringLiteral("/wineserver64"), bin + QStringLiteral("/wineserver")));
        kit::writeFile(Paths::payload() + QStringLiteral("/sources.conf"),
                       "WINE_X86_64_SOURCE=\nWINE_X86_64_SYSTEM=" + QFile::encodeName(kSystemWine) + '\n');
        ASSERT_EQ(Paths::systemWineFolders(), QStringList{kSystemWine});
    }

    static QProcessEnvironment wineEnv()
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const auto& [key, value] : Shell::wineEnv())
            env.insert(key, value);
        // A plain prefix, without Wine's Mono and Gecko installers.
        env.insert(QStringLiteral("WINEDLLOVERRIDES"), QStringLiteral("mscoree,mshtml,winemenubuilder.exe="));
        return env;
    }

    // A prefix made by the runtime's own wine, the game's program in its
    // ClickOnce store.
    static void prepareGame()
    {
        QDir(Paths::prefix()).removeRecursively();
        const kit::RunResult boot = kit::bootPrefix(Paths::gameWine(), Paths::gameWineserver(), wineEnv());
        ASSERT_EQ(boot.exitCode, 0) << boot.err.constData();
        const QString unix = unixPath(kGamePath);
        QDir().mkpath(QFileInfo(unix).path());
        ASSERT_TRUE(QFile::copy(program(), unix));
        // The game is started from within Wine, as ClickOnce starts it: the
        // command the launcher runs does not name the game's program.
        kit::writeFile(unixPath(kPlay), "start \"\" \"" + kGamePath.toUtf8() + "\"\r\n");
    }

    static QString unixPath(const QString& windowsPath)
    {
        return Paths::prefix() + QStringLiteral("/drive_c/") + windowsPath.mid(3).replace(QLatin1Char('\\'), QLatin1Char('/'));
    }

    // The launch's game start, as the launcher makes it (wrapped in the
    // sandbox while protected mode is active), and the monitor after it.
    void startTheGame()
    {
        monitor().newLaunch();
        engine().setPhase(Phase::Kind::launching);
        Shell::Env env = Shell::wineEnv();
        env[QStringLiteral("WINEDLLOVERRIDES")] = QStringLiteral("mscoree,mshtml,winemenubuilder.exe=");
        gameRun = Shell::spawnWine({QStringLiteral("cmd"), QStringLiteral("/c"), kPlay}, env, Paths::logs() + QStringLiteral("/mtgo.log"));
        ASSERT_TRUE(gameRun && gameRun->started());
        engine().startMonitor();
        effects.clear();
    }

    // The game's window is on screen and recognised as the game's; the next
    // pass is the first sight.
    void seeTheWindow()
    {
        ASSERT_TRUE(kit::spinUntil([] { return WindowControl::gameWindowOnScreen(); }, kWait)) << diagnosis();
        passes(1);
        ASSERT_TRUE(engine().phase().is(Phase::Kind::running)) << diagnosis();
        gameWindow = gameWindowId();
        ASSERT_FALSE(gameWindow.isEmpty()) << diagnosis();
    }

    // Show game brings the window back from the taskbar and from behind
    // another program's window.
    void showGameRaisesIt()
    {
        const QString log = logFile();
        const pid_t game = Shell::pid(Paths::gameProcess).value_or(0);
        tool(QStringLiteral("xdotool"), {QStringLiteral("windowminimize"), gameWindow});
        ASSERT_TRUE(kit::spinUntil([&] { return !viewable(gameWindow); }, kWait)) << diagnosis();
        EXPECT_FALSE(WindowControl::gameWindowOnScreen());
        EXPECT_EQ(platform::windowOfInFront(game), false);
        engine().showGame();
        EXPECT_TRUE(kit::spinUntil([&] { return viewable(gameWindow) && activeWindow() == gameWindow; }, kWait)) << diagnosis();
        EXPECT_TRUE(WindowControl::gameWindowOnScreen());
        EXPECT_EQ(platform::windowOfInFront(game), true);
        // The look after the request finds it in front: nothing is logged.
        advance(std::chrono::seconds(2));

        // Another program's window over the whole screen, in front.
        QProcess cover;
        cover.start(QStringLiteral("xmessage"), {QStringLiteral("-geometry"), QStringLiteral("1280x800+0+0"), QStringLiteral("in front")});
        ASSERT_TRUE(cover.waitForStarted());
        QString coverWindow;
        ASSERT_TRUE(kit::spinUntil([&] {
            // (xmessage names no process on its window: found by its class.)
            coverWindow = QString::fromLatin1(
                tool(QStringLiteral("xdotool"), {QStringLiteral("search"), QStringLiteral("--classname"), QStringLiteral("^xmessage$")})
                    .split('\n')
                    .value(0));
            return viewable(coverWindow);
        }, kWait)) << diagnosis();
        tool(QStringLiteral("xdotool"), {QStringLiteral("windowactivate"), coverWindow});
        ASSERT_TRUE(kit::spinUntil([&] { return activeWindow() == coverWindow; }, kWait)) << diagnosis();
        EXPECT_EQ(platform::windowOfInFront(game), false);
        engine().showGame();
        EXPECT_TRUE(kit::spinUntil([&] { return activeWindow() == gameWindow && topmost() == gameWindow; }, kWait)) << diagnosis();
        EXPECT_EQ(platform::windowOfInFront(game), true);
        advance(std::chrono::seconds(2));
        cover.kill();
        cover.waitForFinished();
        EXPECT_FALSE(readText(log).contains(QStringLiteral("show game: "))) << readText(log).toStdString();
    }

    // The top window of the window manager's stacking order, in decimal.
    static QString topmost()
    {
        const QByteArray stacking = tool(QStringLiteral("xprop"), {QStringLiteral("-root"), QStringLiteral("_NET_CLIENT_LIST_STACKING")});
        const QByteArray last = stacking.mid(stacking.lastIndexOf(' ') + 1);
        bool ok = false;
        const qulonglong id = last.toULongLong(&ok, 16);
        return ok ? QString::number(id) : QString();
    }

    // The game ends; the monitor ends the session.
    void endTheGame()
    {
        kit::writeFile(unixPath(kGamePath) + QStringLiteral(".quit"), "");
        ASSERT_TRUE(kit::spinUntil([] { return !Shell::isRunning(Paths::gameProcess); }, kWait)) << diagnosis();
        passes(1);
        ASSERT_TRUE(kit::spinUntil([&] { return engine().phase().is(Phase::Kind::ready); }, kWait)) << diagnosis();
        QFile::remove(unixPath(kGamePath) + QStringLiteral(".quit"));
    }

    std::string diagnosis() const
    {
        QStringList lines = logMessages();
        for (const platform::ProcessInfo& p : platform::ProcessTable::current().list())
            lines << QString::number(p.pid) + QLatin1Char(' ') + p.executable + QLatin1Char(' ') + QString::fromUtf8(p.commandLine);
        if (const auto list = platform::windows()) {
            for (const platform::WindowInfo& w : *list)
                lines << QStringLiteral("window %1 of %2 %3x%4 %5")
                             .arg(w.id)
                             .arg(w.pid)
                             .arg(w.bounds.width())
                             .arg(w.bounds.height())
                             .arg(w.onScreen ? "on screen" : "hidden");
        }
        lines << QString::fromUtf8(kit::readFile(Paths::logs() + QStringLiteral("/mtgo.log")).right(2000));
        return lines.join(QLatin1Char('\n')).toStdString();
    }

    std::optional<kit::ScopedEnv> realWindows;
    Shell::Task gameRun;
    QString gameWindow;
};

// Runs this test again inside its namespaces, beside the X server and
// openbox.
void runInside(const QString& filter)
{
    if (!QFileInfo(kSystemWine + QStringLiteral("/wine64")).isExecutable() ||
        !QFileInfo(kSystemWine + QStringLiteral("/wineserver64")).isExecutable())
        GTEST_SKIP() << "no Debian Wine on this machine";
    for (const char* needed : {"/usr/bin/Xvfb", "/usr/bin/xauth", "/usr/bin/openbox", "/usr/bin/xdotool", "/usr/bin/xwininfo",
                               "/usr/bin/xprop", "/usr/bin/xmessage"}) {
        if (!QFileInfo::exists(QLatin1String(needed)))
            GTEST_SKIP() << "no " << needed;
    }
    ASSERT_TRUE(QFileInfo::exists(program())) << "the mingw-w64 test program was not built: " << program().toStdString();
    if (!kit::pidNamespaceAvailable() || !kit::privateTmpAvailable())
        GTEST_SKIP() << "no PID, mount and network namespaces here (unshare -fpmn, which needs root)";
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QString::fromLatin1(kInner), QStringLiteral("1"));
    env.insert(QStringLiteral("SELF"), QCoreApplication::applicationFilePath());
    env.insert(QStringLiteral("FILTER"), filter);
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    // openbox manages the windows; the test runs once it has taken the
    // screen (it names itself on the root window).
    const QString body = QStringLiteral(R"sh(
openbox --sm-disable >"$WORK/openbox.log" 2>&1 &
wm=$!
for i in $(seq 1 6000); do xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break; sleep 0.01; done
mkdir -m 700 "$WORK/tmp"
TMPDIR="$WORK/tmp" "$SELF" --gtest_filter="$FILTER"
status=$?
kill $wm; wait $wm
)sh");
    // The private /tmp and network first, then a PID namespace inside.
    const kit::RunResult r = kit::runWithPrivateTmp(
        QStringLiteral("exec unshare -fp --mount-proc /bin/bash -c ") + kit::shellQuote(kit::withDesktopXvfb(body)), env, kOuterWait);
    if (r.out.contains("[  SKIPPED ]"))
        GTEST_SKIP() << r.out.toStdString();
    EXPECT_EQ(r.exitCode, 0) << r.out.toStdString() << r.err.toStdString();
    EXPECT_TRUE(r.out.contains("[  PASSED  ] 1 test")) << r.out.toStdString();
    EXPECT_TRUE(r.out.contains("xvfb ended 0")) << r.out.toStdString();
}

} // namespace

TEST_F(SystemRuntime, PlainGameWindowIsTheGamesAndShowGameRaisesIt)
{
    if (!inner()) {
        runInside(QStringLiteral("SystemRuntime.PlainGameWindowIsTheGamesAndShowGameRaisesIt"));
        return;
    }
    prepareGame();
    startTheGame();
    seeTheWindow();
    // The game's process runs the system's program, not one of the
    // support folder.
    const std::optional<pid_t> game = Shell::pid(Paths::gameProcess);
    ASSERT_TRUE(game.has_value());
    EXPECT_TRUE(platform::ProcessTable::current().list().size() > 0);
    const QString exe = QFile::symLinkTarget(QStringLiteral("/proc/%1/exe").arg(*game));
    EXPECT_TRUE(exe.startsWith(kSystemWine + QLatin1Char('/'))) << exe.toStdString();
    showGameRaisesIt();
    endTheGame();
}

TEST_F(SystemRuntime, ProtectedGameWindowKeepsProtectedModePastTheWindowCheckAndShowGameRaisesIt)
{
    if (!inner()) {
        runInside(QStringLiteral("SystemRuntime.ProtectedGameWindowKeepsProtectedModePastTheWindowCheckAndShowGameRaisesIt"));
        return;
    }
    // The bundle's sandbox program and profile.
    QFile::remove(tools().path() + QStringLiteral("/sandbox-exec"));
    ASSERT_TRUE(QFile::link(kit::bundleDir() + QStringLiteral("/Contents/MacOS/sandbox-exec"), tools().path() + QStringLiteral("/sandbox-exec")));
    const kit::ScopedEnv profile("CORVELLE_SANDBOX_PROFILE", QFile::encodeName(kit::bundleDir() + QStringLiteral("/Contents/Resources/sandbox/wine.sb")));
    if (!Sandbox::available())
        GTEST_SKIP() << "the sandbox does not start on this machine";
    prepareGame();
    kit::endServer(Paths::gameWineserver(), wineEnv());

    Sandbox::setActive(true);
    startTheGame();
    seeTheWindow();
    const std::optional<pid_t> game = Shell::pid(Paths::gameProcess);
    ASSERT_TRUE(game.has_value());
    EXPECT_TRUE(Sandbox::isSandboxed(*game));
    showGameRaisesIt();

    // Far past the 120-second check the session is still protected.
    passes(70);
    EXPECT_TRUE(Sandbox::active());
    EXPECT_TRUE(engine().phase().is(Phase::Kind::running)) << diagnosis();
    const QStringList log = logMessages();
    EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const QString& line) {
        return line.startsWith(QStringLiteral("protected mode: game window on screen "));
    })) << diagnosis();
    EXPECT_FALSE(log.join(QLatin1Char('\n')).contains(QStringLiteral("no game window after 120 s"))) << diagnosis();
    EXPECT_TRUE(Shell::isRunning(Paths::gameProcess));
    endTheGame();
    QFile::remove(tools().path() + QStringLiteral("/sandbox-exec"));
}
