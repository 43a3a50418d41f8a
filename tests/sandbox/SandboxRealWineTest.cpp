// Debian's Wine through the bundle's sandbox program, started with the
// launcher's own sandbox command and environment. With the normal profile: a
// Windows program runs, and a Wine server started inside the sandbox is the
// one the launcher sees and stops from outside. With the read-only variant:
// Windows commands make text files in C:\mtgo-tools but no program, and
// cannot touch the tools there. On a desktop's X display (an X server with
// its usual sockets and an authorization cookie): a Windows program opens its
// window, a client in the sandbox can do nothing to another program's
// window, the session sees none of the user's caches or the host's /dev/shm,
// and kill(-1, SIGKILL) from inside ends the session alone; under a window
// manager the game's window takes the focus when it is clicked.

#include "tests/app/AppFixture.h"

#include "Paths.h"
#include "Protected/Sandbox.h"
#include "tests/kit/Kit.h"
#include "tests/kit/PidNamespace.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <unistd.h>

using namespace apptest;

namespace {

// Debian's programs, without its shell-script wrappers (the sandbox has no
// shell).
const QString kWine = QStringLiteral("/usr/lib/wine/wine64");
const QString kWineserver = QStringLiteral("/usr/lib/wine/wineserver64");
const QString kXprobe = QStringLiteral(SANDBOX_XPROBE);
const QString kProbe = QStringLiteral(SANDBOX_PROBE);

// The game's window is still on the display.
bool shownStill()
{
    return kit::run(QStringLiteral("xwininfo"), {QStringLiteral("-name"), QStringLiteral("C:\\GameWindow.exe")}).out.contains("IsViewable");
}
// A safety net for waits on a loaded machine: no shorter than the test's
// time-out.
constexpr int kWait = 600000;

class SandboxRealWine : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!QFileInfo(kWine).isExecutable() || !QFileInfo(kWineserver).isExecutable())
            GTEST_SKIP() << "no Debian Wine on this machine";
        freshStart();
        // Plain Wine runs keep their server under this TMPDIR, not in /tmp.
        systemTmp = root() + QStringLiteral("/systmp");
        QDir().mkpath(systemTmp);
        qputenv("TMPDIR", QFile::encodeName(systemTmp));
        // The sandbox program and profile of the bundle.
        const QString bundle = kit::bundleDir();
        QFile::remove(tools().path() + QStringLiteral("/sandbox-exec"));
        ASSERT_TRUE(QFile::link(bundle + QStringLiteral("/Contents/MacOS/sandbox-exec"), tools().path() + QStringLiteral("/sandbox-exec")));
        useProfile("wine.sb");
        if (!Sandbox::available())
            GTEST_SKIP() << "the sandbox does not start on this machine";
        // The distribution's Wine is started by its own path (it lies in a
        // library folder the profile lets programs run from); the runtime
        // folder only has to exist.
        QDir().mkpath(Paths::wineBin());
        QDir().mkpath(Paths::prefix());
        prepared = true;
    }

    void TearDown() override
    {
        if (prepared)
            plain(kWineserver, {QStringLiteral("-k")});
        QFile::remove(tools().path() + QStringLiteral("/sandbox-exec"));
        qunsetenv("CORVELLE_SANDBOX_PROFILE");
        qunsetenv("TMPDIR");
    }

    static void useProfile(const char* name)
    {
        qputenv("CORVELLE_SANDBOX_PROFILE", QFile::encodeName(kit::bundleDir() + QStringLiteral("/Contents/Resources/sandbox/") + QLatin1String(name)));
    }

    Sandbox::Env wineEnv() const
    {
        return {{QStringLiteral("WINEPREFIX"), Paths::prefix()},
                {QStringLiteral("WINEDEBUG"), QStringLiteral("-all")},
                {QStringLiteral("WINEDLLOVERRIDES"), QStringLiteral("mscoree,mshtml,winemenubuilder.exe=")},
                {QStringLiteral("WINELOADER"), kWine},
                {QStringLiteral("WINESERVER"), kWineserver},
                {QStringLiteral("PATH"), QStringLiteral("/usr/bin:/bin")}};
    }
    kit::RunResult plain(const QString& program, const QStringList& args) const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const auto& [key, value] : wineEnv())
            env.insert(key, value);
        return kit::run(program, args, env, 180000);
    }
    // As the process runner starts a sandboxed run: the sandbox's command,
    // exactly its environment.
    kit::RunResult sandboxed(const QString& program, const QStringList& args) const
    {
        const auto cmd = Sandbox::command(program, args);
        if (!cmd)
            return {};
        QProcessEnvironment env(QProcessEnvironment::InheritFromParent);
        env.clear();
        for (const auto& [key, value] : Sandbox::environment(wineEnv()))
            env.insert(key, value);
        return kit::run(cmd->program, cmd->args, env, 180000);
    }

    QString systemTmp;
    bool prepared = false;
};

// The display test runs this program again inside a mount and network
// namespace of its own, beside its own X server: the server's socket file
// lies in a private /tmp and its abstract socket meets no other test's.
constexpr char kInner[] = "CORVELLE_SANDBOX_DISPLAY_INNER";

bool inner()
{
    return qEnvironmentVariable(kInner) == QLatin1String("1");
}

class SandboxRealWineDisplay : public SandboxRealWine {
protected:
    void SetUp() override
    {
        if (inner())
            SandboxRealWine::SetUp();
    }
    void TearDown() override
    {
        if (inner())
            SandboxRealWine::TearDown();
    }

    void onTheDisplay();
    void clickedUnderAWindowManager();

    // Another program's window on the display, trusted as a desktop's
    // programs are (it also keeps the server from resetting, as a desktop's
    // do); it writes down the key presses that reach it in `saw`. Its
    // window, "0x…"; empty when it did not come.
    QString startOutside(QProcess& outside, const QString& saw)
    {
        outside.setStandardOutputFile(saw);
        outside.start(kXprobe, {QStringLiteral("window"), QStringLiteral("OUTSIDE")});
        if (!outside.waitForStarted() ||
            !kit::waitUntil([&] { return kit::readFile(saw).contains("window 0x"); }, kWait))
            return {};
        return QRegularExpression(QStringLiteral("window (0x[0-9a-f]+)")).match(QString::fromLatin1(kit::readFile(saw))).captured(1);
    }

    // A run started as the process runner starts a sandboxed one, left
    // running; its output goes to the file.
    void startSandboxed(QProcess& process, const QString& program, const QStringList& args, const QString& output) const
    {
        const auto cmd = Sandbox::command(program, args);
        ASSERT_TRUE(cmd.has_value());
        QProcessEnvironment env;
        for (const auto& [key, value] : Sandbox::environment(wineEnv()))
            env.insert(key, value);
        process.setProcessEnvironment(env);
        process.setStandardOutputFile(output);
        process.setStandardErrorFile(output + QStringLiteral(".err"));
        process.start(cmd->program, cmd->args);
        ASSERT_TRUE(process.waitForStarted());
    }
};

void SandboxRealWineDisplay::onTheDisplay()
{
    const QString outsideSaw = root() + QStringLiteral("/outside.txt");
    QProcess outside;
    const QString outsideWindow = startOutside(outside, outsideSaw);
    ASSERT_FALSE(outsideWindow.isEmpty()) << kit::readFile(outsideSaw).toStdString();

    // The prefix is made by a plain run, as the installation makes it.
    const kit::RunResult made = plain(kWine, {QStringLiteral("cmd"), QStringLiteral("/c"), QStringLiteral("echo"), QStringLiteral("made")});
    ASSERT_EQ(made.exitCode, 0) << made.err.constData();
    plain(kWineserver, {QStringLiteral("-k")});
    ASSERT_TRUE(kit::waitUntil([] { return !Sandbox::sessionRunning(); }, kWait));

    // The game's stand-in opens its window through the sandbox.
    const QString program = Paths::prefix() + QStringLiteral("/drive_c/GameWindow.exe");
    ASSERT_TRUE(QFile::copy(kit::buildDir() + QStringLiteral("/tests/monitor/GameWindow.exe"), program));
    QProcess game;
    const QString gameOutput = root() + QStringLiteral("/game.txt");
    startSandboxed(game, kWine, {QStringLiteral("C:\\GameWindow.exe")}, gameOutput);
    const auto shown = [] {
        return kit::run(QStringLiteral("xwininfo"), {QStringLiteral("-name"), QStringLiteral("C:\\GameWindow.exe")}).out.contains("IsViewable");
    };
    // (A program that cannot open its window ends.)
    kit::waitUntil([&] { return shown() || (game.waitForFinished(10), game.state() == QProcess::NotRunning); }, kWait);
    EXPECT_TRUE(shown()) << kit::readFile(gameOutput + QStringLiteral(".err")).constData();

    // From inside, a client tries what it must not do to the other window.
    const QString attacker = Paths::bin() + QStringLiteral("/xprobe");
    ASSERT_TRUE(QFile::copy(kXprobe, attacker));
    QProcess attack;
    const QString attackSaid = root() + QStringLiteral("/attack.txt");
    startSandboxed(attack, attacker, {QStringLiteral("attack"), outsideWindow}, attackSaid);
    EXPECT_TRUE(kit::waitUntil(
        [&] { return kit::readFile(attackSaid).contains("listening") || (attack.waitForFinished(10), attack.state() == QProcess::NotRunning); },
        kWait));
    // Someone types into the other window meanwhile.
    EXPECT_EQ(kit::run(kXprobe, {QStringLiteral("type"), QStringLiteral("40")}).exitCode, 0);
    EXPECT_TRUE(kit::waitUntil([&] { return kit::readFile(outsideSaw).contains("key 40"); }, kWait));
    attack.closeWriteChannel();
    EXPECT_TRUE(attack.waitForFinished(kWait));
    const QByteArray said = kit::readFile(attackSaid);
    const std::string why = said.toStdString() + kit::readFile(attackSaid + QStringLiteral(".err")).toStdString();
    for (const char* attempt : {"read image", "read screen", "change title", "grab keyboard", "grab pointer", "send key",
                                "type through XTEST", "hear keys"})
        EXPECT_TRUE(said.contains(QByteArray(attempt) + ": refused")) << attempt << "\n" << why;
    // Only the key typed outside reached the window.
    const QByteArray saw = kit::readFile(outsideSaw);
    EXPECT_FALSE(saw.contains("key 38") || saw.contains("key 39")) << saw.constData();

    // What the session sees of the machine, asked from inside while the game
    // runs: none of the user's caches, none of the host's /dev/shm, no
    // process outside the session.
    const QString probe = Paths::bin() + QStringLiteral("/probe");
    ASSERT_TRUE(QFile::copy(kProbe, probe));
    const QString homeCache = qEnvironmentVariable("HOME") + QStringLiteral("/.cache/secret.txt");
    const QString xdgCache = qEnvironmentVariable("XDG_CACHE_HOME") + QStringLiteral("/secret.txt");
    const QString hostShm = QStringLiteral("/dev/shm/corvelle-realwine-%1").arg(::getpid());
    for (const QString& secret : {homeCache, xdgCache, hostShm})
        kit::writeFile(secret, "SECRET");
    const std::shared_ptr<void> removeShm(nullptr, [hostShm](void*) { QFile::remove(hostShm); });
    const auto fromInside = [&](const QStringList& args) {
        QProcess p;
        const QString said = root() + QStringLiteral("/probe.txt");
        QFile::remove(said);
        startSandboxed(p, probe, args, said);
        p.waitForFinished(kWait);
        return kit::readFile(said);
    };
    for (const QString& secret : {homeCache, xdgCache, hostShm})
        EXPECT_FALSE(fromInside({QStringLiteral("read"), secret}).contains("SECRET")) << secret.toStdString();
    EXPECT_FALSE(fromInside({QStringLiteral("list"), QStringLiteral("/dev/shm")}).contains("corvelle-realwine"));
    const QByteArray processes = fromInside({QStringLiteral("list"), QStringLiteral("/proc")});
    EXPECT_FALSE(processes.split('\n').contains(QByteArray::number(::getpid()))) << processes.constData();
    EXPECT_FALSE(processes.split('\n').contains(QByteArray::number(outside.processId()))) << processes.constData();

    // kill(-1, SIGKILL) from inside ends the session (the game and its Wine
    // server), and nothing outside it: the other window's program, this
    // test and the X server (which ends with status 0 after the test) live on.
    ASSERT_FALSE(processes.split('\n').contains(QByteArray::number(::getpid())));
    fromInside({QStringLiteral("kill-all"), QString::number(SIGKILL)});
    EXPECT_TRUE(game.waitForFinished(kWait));
    EXPECT_TRUE(kit::waitUntil([] { return !shownStill(); }, kWait));
    EXPECT_EQ(outside.state(), QProcess::Running);
    EXPECT_EQ(::kill(outside.processId(), 0), 0);
    EXPECT_EQ(kit::run(QStringLiteral("xwininfo"), {QStringLiteral("-id"), outsideWindow}).exitCode, 0);

    outside.closeWriteChannel();
    EXPECT_TRUE(outside.waitForFinished(kWait));
}

TEST_F(SandboxRealWine, AWindowsProgramRunsAndItsServerIsTheLaunchersToo)
{
    // The prefix is made by a plain run, as the installation makes it.
    const kit::RunResult made = plain(kWine, {QStringLiteral("cmd"), QStringLiteral("/c"), QStringLiteral("echo"), QStringLiteral("made")});
    ASSERT_EQ(made.exitCode, 0) << made.err.constData();
    plain(kWineserver, {QStringLiteral("-k")});
    ASSERT_TRUE(kit::waitUntil([] { return !Sandbox::sessionRunning(); }, 60000));

    const kit::RunResult r = sandboxed(kWine, {QStringLiteral("cmd"), QStringLiteral("/c"), QStringLiteral("echo"), QStringLiteral("sandboxed-hello")});
    EXPECT_EQ(r.exitCode, 0) << r.err.constData();
    EXPECT_TRUE(r.out.contains("sandboxed-hello")) << r.out.constData() << r.err.constData();

    // A server started inside the sandbox (kept running) is the session the
    // launcher sees, and a plain "wineserver -k" reaches it.
    plain(kWineserver, {QStringLiteral("-k")});
    ASSERT_TRUE(kit::waitUntil([] { return !Sandbox::sessionRunning(); }, 60000));
    const kit::RunResult server = sandboxed(kWineserver, {QStringLiteral("-p")});
    EXPECT_EQ(server.exitCode, 0) << server.err.constData();
    EXPECT_TRUE(kit::waitUntil([] { return Sandbox::sessionRunning(); }, 60000)) << Sandbox::sessionDir().toStdString();
    EXPECT_EQ(plain(kWineserver, {QStringLiteral("-k")}).exitCode, 0);
    EXPECT_TRUE(kit::waitUntil([] { return !Sandbox::sessionRunning(); }, 60000));

    // Nothing of it went to /tmp: the server folder lies under TMPDIR.
    EXPECT_TRUE(Sandbox::sessionDir().startsWith(systemTmp + QStringLiteral("/wine-"))) << Sandbox::sessionDir().toStdString();
}

TEST_F(SandboxRealWine, TheReadOnlyVariantTakesTextFilesButNoProgramsInTheToolsFolder)
{
    const QByteArray check = kit::run(tools().path() + QStringLiteral("/sandbox-exec"), {QStringLiteral("--check")}).out;
    const qsizetype at = check.indexOf("Landlock ABI ");
    if (at < 0 || check.mid(at + 13).split(' ').value(0).toInt() < 2)
        GTEST_SKIP() << "no Landlock ABI 2 in force here: the read-only tools folder takes no text files (" << check.trimmed().constData() << ")";
    const kit::RunResult made = plain(kWine, {QStringLiteral("cmd"), QStringLiteral("/c"), QStringLiteral("echo"), QStringLiteral("made")});
    ASSERT_EQ(made.exitCode, 0) << made.err.constData();
    plain(kWineserver, {QStringLiteral("-k")});
    ASSERT_TRUE(kit::waitUntil([] { return !Sandbox::sessionRunning(); }, 60000));
    const QString tools = Paths::prefix() + QStringLiteral("/drive_c/mtgo-tools");
    ASSERT_TRUE(QDir().mkpath(tools));
    const QString tool = tools + QStringLiteral("/AutoInstall.exe");
    kit::writeFile(tool, "TOOL");
    useProfile("wine-readonly.sb");
    auto cmd = [&](const QString& line) { return sandboxed(kWine, {QStringLiteral("cmd"), QStringLiteral("/c"), line}); };

    const kit::RunResult text = cmd(QStringLiteral("echo x> C:\\mtgo-tools\\selftest.txt"));
    EXPECT_TRUE(QFileInfo::exists(tools + QStringLiteral("/selftest.txt"))) << text.out.constData() << text.err.constData();
    EXPECT_TRUE(kit::readFile(tools + QStringLiteral("/selftest.txt")).startsWith("x")) << text.out.constData();
    const kit::RunResult program = cmd(QStringLiteral("echo x> C:\\mtgo-tools\\selftest-1.exe"));
    // cmd ends with 0 even when its redirection fails: the file tells.
    EXPECT_FALSE(QFileInfo::exists(tools + QStringLiteral("/selftest-1.exe"))) << program.out.constData();

    // Renamed among text names; never onto the tool, never a new program.
    cmd(QStringLiteral("ren C:\\mtgo-tools\\selftest.txt renamed.txt"));
    EXPECT_TRUE(QFileInfo::exists(tools + QStringLiteral("/renamed.txt")));
    cmd(QStringLiteral("copy /y C:\\mtgo-tools\\renamed.txt C:\\mtgo-tools\\AutoInstall.exe"));
    cmd(QStringLiteral("move /y C:\\mtgo-tools\\renamed.txt C:\\mtgo-tools\\version.dll"));
    cmd(QStringLiteral("del C:\\mtgo-tools\\AutoInstall.exe"));
    EXPECT_EQ(kit::readFile(tool), "TOOL");
    EXPECT_FALSE(QFileInfo::exists(tools + QStringLiteral("/version.dll")));
    // The Windows world beside the tools folder is as writable as ever.
    const kit::RunResult temp = cmd(QStringLiteral("echo x> C:\\st-temp.exe"));
    EXPECT_TRUE(QFileInfo::exists(Paths::prefix() + QStringLiteral("/drive_c/st-temp.exe"))) << temp.out.constData();
}

TEST_F(SandboxRealWineDisplay, TheGameWindowOpensOnTheDesktopAndOtherWindowsStayOutOfReach)
{
    if (inner()) {
        onTheDisplay();
        return;
    }
    if (!QFileInfo(kWine).isExecutable() || !QFileInfo(kWineserver).isExecutable())
        GTEST_SKIP() << "no Debian Wine on this machine";
    for (const char* tool : {"/usr/bin/Xvfb", "/usr/bin/xauth", "/usr/bin/xwininfo"}) {
        if (!QFileInfo::exists(QLatin1String(tool)))
            GTEST_SKIP() << "no " << tool;
    }
    ASSERT_TRUE(QFileInfo::exists(kit::buildDir() + QStringLiteral("/tests/monitor/GameWindow.exe"))) << "the mingw-w64 test program was not built";
    if (!kit::privateTmpAvailable())
        GTEST_SKIP() << "no mount and network namespaces here (unshare -mn)";
    const kit::RunResult r = kit::runAgainBesideDesktopXvfb(
        QStringLiteral("SandboxRealWineDisplay.TheGameWindowOpensOnTheDesktopAndOtherWindowsStayOutOfReach"), QString::fromLatin1(kInner),
        QString(), kWait);
    if (r.out.contains("[  SKIPPED ]"))
        GTEST_SKIP() << r.out.toStdString();
    EXPECT_EQ(r.exitCode, 0) << r.out.toStdString() << r.err.toStdString();
    EXPECT_TRUE(r.out.contains("[  PASSED  ] 1 test")) << r.out.toStdString();
    EXPECT_TRUE(r.out.contains("xvfb ended 0")) << r.out.toStdString();
}

// Under a window manager (openbox) the game's window gets the keyboard when
// the player clicks it: Wine's windows ask for WM_TAKE_FOCUS and set the
// focus themselves, which the server ignores from an untrusted client, so
// the window manager must give it.
void SandboxRealWineDisplay::clickedUnderAWindowManager()
{
    // A program of the desktop and the window manager.
    const QString outsideSaw = root() + QStringLiteral("/outside.txt");
    QProcess outside;
    const QString outsideWindow = startOutside(outside, outsideSaw);
    ASSERT_FALSE(outsideWindow.isEmpty()) << kit::readFile(outsideSaw).toStdString();
    QProcess manager;
    manager.setStandardOutputFile(root() + QStringLiteral("/openbox.txt"));
    manager.setStandardErrorFile(root() + QStringLiteral("/openbox.txt"));
    manager.start(QStringLiteral("/usr/bin/openbox"), {QStringLiteral("--sm-disable")});
    ASSERT_TRUE(manager.waitForStarted());
    ASSERT_TRUE(kit::waitUntil(
        [] {
            return kit::run(QStringLiteral("xprop"), {QStringLiteral("-root"), QStringLiteral("_NET_SUPPORTING_WM_CHECK")}).out.contains("window id");
        },
        kWait));
    // It has taken the screen, but a window mapped while it still starts
    // may be passed over: it is ready once it shows a window of the
    // desktop's (one it passed over is made again).
    const QString readySaw = root() + QStringLiteral("/ready.txt");
    std::unique_ptr<QProcess> ready;
    ASSERT_TRUE(kit::waitUntil(
        [&] {
            if (ready) {
                ready->kill();
                ready->waitForFinished(kWait);
            }
            QFile::remove(readySaw);
            ready = std::make_unique<QProcess>();
            ready->setStandardOutputFile(readySaw);
            ready->start(kXprobe, {QStringLiteral("window"), QStringLiteral("DESK")});
            return kit::waitUntil([&] { return kit::readFile(readySaw).contains("window 0x"); }, 5000);
        },
        kWait));

    const kit::RunResult made = plain(kWine, {QStringLiteral("cmd"), QStringLiteral("/c"), QStringLiteral("echo"), QStringLiteral("made")});
    ASSERT_EQ(made.exitCode, 0) << made.err.constData();
    plain(kWineserver, {QStringLiteral("-k")});
    ASSERT_TRUE(kit::waitUntil([] { return !Sandbox::sessionRunning(); }, kWait));
    const QString program = Paths::prefix() + QStringLiteral("/drive_c/GameWindow.exe");
    ASSERT_TRUE(QFile::copy(kit::buildDir() + QStringLiteral("/tests/monitor/GameWindow.exe"), program));
    QProcess game;
    const QString gameOutput = root() + QStringLiteral("/game.txt");
    startSandboxed(game, kWine, {QStringLiteral("C:\\GameWindow.exe")}, gameOutput);
    QString window;
    kit::waitUntil(
        [&] {
            const QByteArray info = kit::run(QStringLiteral("xwininfo"), {QStringLiteral("-name"), QStringLiteral("C:\\GameWindow.exe")}).out;
            if (info.contains("IsViewable"))
                window = QRegularExpression(QStringLiteral("Window id: (0x[0-9a-f]+)")).match(QString::fromLatin1(info)).captured(1);
            return !window.isEmpty() || (game.waitForFinished(10), game.state() == QProcess::NotRunning);
        },
        kWait);
    ASSERT_FALSE(window.isEmpty()) << kit::readFile(gameOutput + QStringLiteral(".err")).constData();

    // The focus where the desktop's window has it, then a click on the game's.
    const auto focused = [] {
        bool ok = false;
        const qulonglong id = kit::run(QStringLiteral("/usr/bin/xdotool"), {QStringLiteral("getwindowfocus")}).out.trimmed().toULongLong(&ok);
        return ok ? QStringLiteral("0x%1").arg(id, 0, 16) : QString();
    };
    kit::run(QStringLiteral("/usr/bin/xdotool"), {QStringLiteral("windowfocus"), outsideWindow});
    EXPECT_NE(focused(), window);
    // The click is made again while the focus is not there: the window
    // manager may still be placing the window when the first one comes.
    QString now;
    int round = 0;
    EXPECT_TRUE(kit::waitUntil(
        [&] {
            if (round++ % 20 == 0) {
                const kit::RunResult click =
                    kit::run(QStringLiteral("/usr/bin/xdotool"), {QStringLiteral("mousemove"), QStringLiteral("--window"), window, QStringLiteral("40"),
                                                                  QStringLiteral("40"), QStringLiteral("click"), QStringLiteral("1")});
                EXPECT_EQ(click.exitCode, 0) << click.err.constData();
            }
            now = focused();
            return now == window;
        },
        kWait))
        << now.toStdString() << " has the focus, not the game's " << window.toStdString();

    plain(kWineserver, {QStringLiteral("-k")});
    EXPECT_TRUE(game.waitForFinished(kWait));
    ready->closeWriteChannel();
    EXPECT_TRUE(ready->waitForFinished(kWait));
    manager.terminate();
    EXPECT_TRUE(manager.waitForFinished(kWait));
    outside.closeWriteChannel();
    EXPECT_TRUE(outside.waitForFinished(kWait));
}

TEST_F(SandboxRealWineDisplay, WithAWindowManagerTheGameWindowTakesTheFocusWhenClicked)
{
    if (inner()) {
        clickedUnderAWindowManager();
        return;
    }
    if (!QFileInfo(kWine).isExecutable() || !QFileInfo(kWineserver).isExecutable())
        GTEST_SKIP() << "no Debian Wine on this machine";
    for (const char* tool : {"/usr/bin/Xvfb", "/usr/bin/xauth", "/usr/bin/xwininfo", "/usr/bin/xprop", "/usr/bin/openbox", "/usr/bin/xdotool"}) {
        if (!QFileInfo::exists(QLatin1String(tool)))
            GTEST_SKIP() << "no " << tool;
    }
    ASSERT_TRUE(QFileInfo::exists(kit::buildDir() + QStringLiteral("/tests/monitor/GameWindow.exe"))) << "the mingw-w64 test program was not built";
    if (!kit::privateTmpAvailable())
        GTEST_SKIP() << "no mount and network namespaces here (unshare -mn)";
    const kit::RunResult r = kit::runAgainBesideDesktopXvfb(
        QStringLiteral("SandboxRealWineDisplay.WithAWindowManagerTheGameWindowTakesTheFocusWhenClicked"), QString::fromLatin1(kInner), QString(),
        kWait);
    if (r.out.contains("[  SKIPPED ]"))
        GTEST_SKIP() << r.out.toStdString();
    EXPECT_EQ(r.exitCode, 0) << r.out.toStdString() << r.err.toStdString();
    EXPECT_TRUE(r.out.contains("[  PASSED  ] 1 test")) << r.out.toStdString();
    EXPECT_TRUE(r.out.contains("xvfb ended 0")) << r.out.toStdString();
}

} // namespace
