// Runs with a window system (offscreen) and with the support folder reached
// through a symbolic link (see the fixture).

#include "tests/services/ServicesFixture.h"

#include "Brand.h"
#include "platform/ChildProcess.h"
#include "platform/Dock.h"
#include "platform/ProcessTable.h"
#include "platform/Windows.h"
#include "tests/kit/FakeProcessTable.h"
#include "tests/kit/Kit.h"
#include "Paths.h"
#include "WindowControl.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QWindow>

#include <csignal>
#include <memory>
#include <unistd.h>

using namespace services;

namespace {

// Drives WindowControl against a desktop made of text files: one lists the windows, one configures
// notifications and one records what was asked of the desktop. A test typically fills a fake
// process table, writes window lines for its process ids, calls WindowControl and compares the
// answer or the recorded lines. SetUp points the environment at these files before any such call,
// and TearDown undoes that. The namespace test starts a real process instead, and the launcher
// tests use real QWindow objects.
class WindowControlTest : public ServicesTest {
protected:
    void SetUp() override
    {
        ServicesTest::SetUp();
        dir = root() + QStringLiteral("/desktop");
        QDir(dir).removeRecursively();
        QDir().mkpath(dir);
        record.emplace("CORVELLE_DESKTOP_RECORD", (dir + QStringLiteral("/record")).toLocal8Bit());
        windows.emplace("CORVELLE_WINDOWS", (dir + QStringLiteral("/windows")).toLocal8Bit());
        notify.emplace("CORVELLE_NOTIFY_STANDIN", (dir + QStringLiteral("/center")).toLocal8Bit());
        kit::writeFile(dir + QStringLiteral("/center"), "status=2\n");
        kit::writeFile(dir + QStringLiteral("/windows"), "");
        platform::setDockBadge(QString());
        // Last on purpose: setting a badge, even an empty one, can write a "badge " line, which
        // would otherwise be the first entry every test reads.
        QFile::remove(dir + QStringLiteral("/record"));
    }
    void TearDown() override
    {
        // The overrides end here rather than with the fixture object, so the environment is back
        // before the base class tears down.
        record.reset();
        windows.reset();
        notify.reset();
        ServicesTest::TearDown();
    }
    QStringList recorded() const
    {
        // A missing record reads as no entries, which the tests rely on after removing it. Only
        // empty pieces are dropped, so "badge " with nothing after the space stays an entry.
        return QString::fromUtf8(kit::readFile(dir + QStringLiteral("/record"))).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }
    // Replaces the whole list. A line is process id, x, y, width and height, then optionally
    // "hidden" for a window that is not on screen.
    void setWindows(const QByteArray& lines) { kit::writeFile(dir + QStringLiteral("/windows"), lines); }

    QString dir;
    std::optional<ScopedEnv> record, windows, notify;
};

// The support folder with its links resolved: another spelling of Paths::support() for the same
// place. The folder must exist, since canonicalFilePath() gives an empty string for a missing
// path.
QString realSupport()
{
    return QFileInfo(Paths::support()).canonicalFilePath();
}

} // namespace

TEST_F(WindowControlTest, FindsTheLauncherWindowByIdentifierOrTitle)
{
    EXPECT_EQ(WindowControl::launcherWindow(), nullptr);
    QWindow other;
    other.setTitle(QStringLiteral("Settings"));
    QWindow byTitle;
    byTitle.setTitle(Brand::name());
    EXPECT_EQ(WindowControl::launcherWindow(), &byTitle);
    {
        QWindow byId;
        byId.setObjectName(QStringLiteral("launcher"));
        const QWindow* found = WindowControl::launcherWindow();
        // With one match by identifier and one by title, either may be returned; the order between
        // them is no part of the contract.
        EXPECT_TRUE(found == &byId || found == &byTitle);
    }
    // byId went with its scope, so renaming this one leaves no window that matches.
    byTitle.setTitle(QStringLiteral("renamed"));
    EXPECT_EQ(WindowControl::launcherWindow(), nullptr);
}

TEST_F(WindowControlTest, WarningsBadgeAndShowingTheLauncherClears)
{
    QWindow launcher;
    launcher.setObjectName(QStringLiteral("launcher"));
    launcher.show();
    WindowControl::warn(QStringLiteral("Memory is low"));
    WindowControl::warn(QStringLiteral("Memory is low"));
    EXPECT_EQ(platform::dockBadge(), QStringLiteral("!"));
    // Both warnings must arrive although their text is the same: repeats are not merged. The log
    // is polled because it may be written after warn() has returned.
    ASSERT_TRUE(waitFor([&] { return kit::readFile(dir + QStringLiteral("/center.log")).count("\"add\"") == 2; }));

    WindowControl::gameStarted();
    EXPECT_FALSE(launcher.isVisible());
    WindowControl::showLauncher();
    EXPECT_TRUE(launcher.isVisible());
    EXPECT_EQ(platform::dockBadge(), QString());
    // Two lines for each warning, then the cleared badge. Hiding and showing the launcher adds no
    // entry of its own.
    EXPECT_EQ(recorded(), (QStringList{"badge !", "attention informational", "badge !", "attention informational", "badge "}));
}

// No QWindow exists here, so both calls have to cope with launcherWindow() returning null.
TEST_F(WindowControlTest, WithoutALauncherWindowOnlyTheBadgeIsCleared)
{
    platform::setDockBadge(QStringLiteral("!"));
    WindowControl::gameStarted();
    WindowControl::showLauncher();
    EXPECT_EQ(platform::dockBadge(), QString());
}

TEST_F(WindowControlTest, GameWindowOnScreenNeedsAGameProcessAndSize)
{
    kit::FakeProcessTable table;
    table.install();
    const pid_t direct = table.add("wine", Paths::support() + QStringLiteral("/wine/bin/wine64-preloader"));
    const pid_t resolved = table.add("wine", realSupport() + QStringLiteral("/prefix/drive_c/x.exe"));
    const pid_t stranger = table.add("other", QStringLiteral("/usr/bin/other"));

    struct Case {
        QByteArray windows;
        bool onScreen;
    };
    const QByteArray d = QByteArray::number(direct), r = QByteArray::number(resolved), s = QByteArray::number(stranger);
    // Width and height are each tested against an inclusive minimum, 300 and 200. 299x1000 fails
    // although its area is far larger than that of 300x200, which passes. One fitting window is
    // enough, whatever else is listed beside it.
    const Case cases[] = {
        {d + " 10 10 300 200\n", true},
        {d + " 10 10 299 1000\n", false},
        {d + " 10 10 1000 199\n", false},
        {d + " 10 10 800 600 hidden\n", false},
        {s + " 0 0 1920 1080\n", false},
        {r + " 0 0 800 600\n", true},   // under the support folder's real place
        {d + " 0 0 10 10\n" + s + " 0 0 800 600\n" + r + " 5 5 300 200\n", true},
        {"", false},
    };
    for (const Case& c : cases) {
        setWindows(c.windows);
        EXPECT_EQ(WindowControl::gameWindowOnScreen(), c.onScreen) << c.windows.constData();
    }
    // No window system at all.
    QFile::remove(dir + QStringLiteral("/windows"));
    EXPECT_FALSE(WindowControl::gameWindowOnScreen());
}

// A protected game runs in its sandbox session's PID namespace and names
// its windows by the id it has there: its windows are still its own.
TEST_F(WindowControlTest, AGameInAPidNamespaceOwnsTheWindowsThatNameItsIdThere)
{
    if (!QFileInfo::exists(QStringLiteral("/usr/bin/unshare")))
        GTEST_SKIP() << "no unshare";
    // The resolved path is needed because /proc/<pid>/exe names the real file; a path through the
    // link would never equal it in the wait below.
    const QString game = realSupport() + QStringLiteral("/wine/bin/wine64-preloader");
    QDir().mkpath(QFileInfo(game).absolutePath());
    ASSERT_TRUE(QFile::copy(QStringLiteral("/bin/sleep"), game));
    QFile::setPermissions(game, QFileDevice::ReadOwner | QFileDevice::ExeOwner);
    platform::SpawnOptions o;
    o.program = QStringLiteral("/usr/bin/unshare");
    // A new PID namespace holds only the children of the process that asks for it, so unshare has
    // to fork; the game is then its child.
    o.arguments = {QStringLiteral("--fork"), QStringLiteral("--pid")};
    // Without root, a PID namespace can only be made inside a user namespace of one's own.
    if (::geteuid() != 0)
        o.arguments << QStringLiteral("--user") << QStringLiteral("--map-root-user");
    o.arguments << game << QStringLiteral("600");
    auto outer = platform::ChildProcess::start(o);
    ASSERT_TRUE(outer->started());
    // A scope guard: the deleter of a shared_ptr runs even for a null pointer, so the process is
    // ended and reaped also when an ASSERT leaves the test early.
    const std::shared_ptr<void> end(nullptr, [&](void*) {
        ::kill(outer->pid(), SIGKILL);
        outer->waitBlocking();
    });
    pid_t hostPid = 0;
    ASSERT_TRUE(kit::waitUntil([&] {
        hostPid = kit::readFile(QStringLiteral("/proc/%1/task/%1/children").arg(outer->pid())).trimmed().toInt();
        // Between fork and exec the child still runs unshare, so a child id alone is too early;
        // the program must be the game's. An empty children file converts to 0 and keeps the wait
        // going.
        return hostPid > 0 && QFile::symLinkTarget(QStringLiteral("/proc/%1/exe").arg(hostPid)) == game;
    }, 60000)) << "no namespace made (unshare --pid needs root or user namespaces)";
    const pid_t inside = platform::windowPidOf(hostPid);
    // The first process in a new PID namespace has id 1 there and another id outside. Were the two
    // equal, the checks below would prove nothing.
    EXPECT_NE(inside, hostPid);
    platform::ProcessTable::install(nullptr);

    setWindows(QByteArray::number(inside) + " 0 0 800 600\n");
    EXPECT_TRUE(WindowControl::gameWindowOnScreen());
    const auto sample = platform::sampleWindowsOf(hostPid);
    ASSERT_TRUE(sample.has_value());
    ASSERT_EQ(sample->windows.size(), 1u);
    // The window list names the inside id, yet the sample reports the outside one, so callers need
    // to know only the latter.
    EXPECT_EQ(sample->windows[0].pid, hostPid);
    EXPECT_TRUE(platform::activateWindowsOf(hostPid));
}

TEST_F(WindowControlTest, FocusGameBringsTheLastRegularGameApplication)
{
    kit::FakeProcessTable table;
    table.install();
    const pid_t first = table.add("a", Paths::support() + QStringLiteral("/wine/bin/a"));
    const pid_t last = table.add("b", Paths::support() + QStringLiteral("/wine/bin/b"));
    const pid_t noWindow = table.add("c", Paths::support() + QStringLiteral("/wine/bin/c"));
    const pid_t viaRealPath = table.add("d", realSupport() + QStringLiteral("/wine/bin/d"));
    Q_UNUSED(noWindow);
    // The second process wins though its window is hidden, since it comes after the first. The
    // third has no window and the fourth is known only by the resolved path, so neither counts
    // despite being added later.
    setWindows(QByteArray::number(first) + " 0 0 800 600\n" + QByteArray::number(last) + " 0 0 800 600 hidden\n"
               + QByteArray::number(viaRealPath) + " 0 0 800 600\n");

    WindowControl::focusGame();
    EXPECT_EQ(recorded(), QStringList{QStringLiteral("activate %1").arg(last)});

    // Only one under the real place: not a game application for focusGame.
    table.remove(first);
    table.remove(last);
    QFile::remove(dir + QStringLiteral("/record"));
    WindowControl::focusGame();
    EXPECT_TRUE(recorded().isEmpty());
    // The two questions differ on purpose: a process under the resolved path counts as a game
    // window on screen, but not as one to bring forward.
    EXPECT_TRUE(WindowControl::gameWindowOnScreen());
}

// A window manager may leave the game's window where it is without a word:
// the look after the request says so in one line.
TEST_F(WindowControlTest, AGameWindowThatDidNotComeForwardIsOneLogLine)
{
    kit::FakeProcessTable table;
    table.install();
    const pid_t game = table.add("a", Paths::support() + QStringLiteral("/wine/bin/a"));
    QDir().mkpath(Paths::logs());
    // Counts the message up to the process number over the whole log, so the second check below
    // must leave the total at 1 rather than add to it.
    const auto lines = [] {
        return QString::fromUtf8(kit::readFile(Paths::logs() + QStringLiteral("/launcher.log")))
            .count(QStringLiteral("show game: the game's windows (process "));
    };

    setWindows(QByteArray::number(game) + " 0 0 800 600 hidden\n");
    EXPECT_EQ(WindowControl::focusGame(), std::optional<pid_t>(game));
    WindowControl::checkGameInFront(game);   // still minimised
    EXPECT_EQ(lines(), 1);

    setWindows(QByteArray::number(game) + " 0 0 800 600\n");
    EXPECT_EQ(WindowControl::focusGame(), std::optional<pid_t>(game));
    WindowControl::checkGameInFront(game);
    EXPECT_EQ(lines(), 1);

    // Nothing to bring forward: nothing to look at afterwards.
    table.remove(game);
    EXPECT_EQ(WindowControl::focusGame(), std::nullopt);
}

// The default build's runtime is the system's Wine linked into the runtime
// folder: the game's Wine processes run the programs the links lead to, not
// anything under the support folder. They are the game's when they are
// ours (our user, our prefix); any other Wine program of the machine is not.
TEST_F(WindowControlTest, TheSystemWineTheRuntimeLinksToCountsForOurPrefixOnly)
{
    // The build's own payload settings name the system's Wine (the default
    // on this machine) and no runtime archive.
    const QByteArray sources = kit::readFile(Paths::payload() + QStringLiteral("/sources.conf"));
    // The leading newlines tie each setting to the start of a line. The system path must be
    // absolute and the source setting empty.
    if (!sources.contains("\nWINE_X86_64_SYSTEM=/") || !sources.contains("\nWINE_X86_64_SOURCE=\n"))
        GTEST_SKIP() << "this build's runtime is not the system's Wine";
    const QString system = root() + QStringLiteral("/system-wine");
    QDir().mkpath(system);
    kit::writeFile(system + QStringLiteral("/wine64"), "ELF");
    kit::writeFile(system + QStringLiteral("/wineserver64"), "ELF");
    const QString program = QFileInfo(system + QStringLiteral("/wine64")).canonicalFilePath();
    QDir().mkpath(Paths::wineBin());
    kit::writeFile(Paths::wineBin() + QStringLiteral("/wine"), "winestart");   // a program of its own
    ASSERT_TRUE(QFile::link(system + QStringLiteral("/wine64"), Paths::wineBin() + QStringLiteral("/wine64")));
    ASSERT_TRUE(QFile::link(system + QStringLiteral("/wineserver64"), Paths::wineBin() + QStringLiteral("/wineserver")));
    // Both links lead into the same folder, which is listed once; the plain file "wine" adds none.
    EXPECT_EQ(Paths::systemWineFolders(), QStringList{QFileInfo(program).path()});

    kit::FakeProcessTable table;
    table.install();
    const QByteArray prefix = QFile::encodeName(Paths::prefix());
    const pid_t game = table.add(R"(C:\users\me\AppData\Local\Apps\2.0\x\MTGO.exe)", program);
    table.setEnvironment(game, {{"WINEPREFIX", prefix}});
    const pid_t otherPrefix = table.add(R"(C:\Program Files\Other\other.exe)", program);
    // Begins with our prefix's own text, so comparing only the start of the path would wrongly
    // take this process for ours.
    table.setEnvironment(otherPrefix, {{"WINEPREFIX", prefix + "-other"}});
    const pid_t otherUser = table.add(R"(C:\users\you\AppData\Local\Apps\2.0\x\MTGO.exe)", program);
    table.setUser(otherUser, ::geteuid() + 1);
    // Our prefix, but a program in a folder no runtime link leads to: the prefix alone is not
    // enough.
    const pid_t elsewhere = table.add("other", root() + QStringLiteral("/elsewhere/wine64"));
    table.setEnvironment(elsewhere, {{"WINEPREFIX", prefix}});
    // 800x600 is above the minimum size, so the cases turn on ownership and "hidden" alone.
    const auto window = [](pid_t pid, const char* rest = "") {
        return QByteArray::number(pid) + " 40 40 800 600" + rest + '\n';
    };

    struct Case {
        QByteArray windows;
        bool onScreen;
    };
    const Case cases[] = {
        {window(game), true},
        {window(otherPrefix), false},
        {window(otherUser), false},
        {window(elsewhere), false},
        {window(game, " hidden"), false},
        {window(otherPrefix) + window(otherUser) + window(game), true},
    };
    for (const Case& c : cases) {
        setWindows(c.windows);
        EXPECT_EQ(WindowControl::gameWindowOnScreen(), c.onScreen) << c.windows.constData();
    }

    // Show game brings our game's windows forward, minimised or not, and
    // never another prefix's or another user's that came later.
    setWindows(window(game, " hidden") + window(otherPrefix) + window(otherUser));
    WindowControl::focusGame();
    EXPECT_EQ(recorded(), QStringList{QStringLiteral("activate %1").arg(game)});

    // Without our game there is nothing to bring forward: one log line.
    QFile::remove(dir + QStringLiteral("/record"));
    table.remove(game);
    QDir().mkpath(Paths::logs());
    WindowControl::focusGame();
    EXPECT_TRUE(recorded().isEmpty());
    const QString log = QString::fromUtf8(kit::readFile(Paths::logs() + QStringLiteral("/launcher.log")));
    EXPECT_EQ(log.count(QStringLiteral("show game: no window of the game to bring forward")), 1) << log.toStdString();

    // A runtime of its own (no links) leads nowhere else.
    QFile::remove(Paths::wineBin() + QStringLiteral("/wine64"));
    // Removing a link leaves its target in place, so the empty list that follows comes from the
    // missing links, not from missing programs.
    QFile::remove(Paths::wineBin() + QStringLiteral("/wineserver"));
    EXPECT_EQ(Paths::systemWineFolders(), QStringList());
}
