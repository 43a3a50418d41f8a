// The session copy: entering and leaving it, the carry-back rules, the
// sweep of discarded copies, and what happens when a step cannot be done.
// Runs on the test folder's own file system (no reflinks on ext4 or tmpfs:
// the copy there copies data); the reflink case and the faults that need a
// file system of their own are in the reliability suite.

#include "tests/protected/TreeKit.h"
#include "tests/watchers/WatchersFixture.h"

#include "Paths.h"
#include "Protected/Sandbox.h"
#include "common/User.h"
#include "platform/ChildProcess.h"
#include "platform/FileTree.h"
#include "platform/ProcessTable.h"
#include "sandbox/SessionPlace.h"
#include "tests/kit/Kit.h"
#include "tests/kit/Printers.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <csignal>
#include <functional>
#include <memory>
#include <optional>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace watchers;

namespace {

class SessionCopy : public WatchersTest {
protected:
    void SetUp() override
    {
        WatchersTest::SetUp();
        decoy = root() + QStringLiteral("/decoy");
        QDir(decoy).removeRecursively();
        QDir().mkpath(decoy);
        kit::writeFile(decoy + QStringLiteral("/keep.txt"), "keep");
    }

    static QString prefix() { return Paths::prefix(); }
    static QString data(const QString& game)
    {
        return game + QLatin1Char('/') + treekit::dataArea(common::user::loginName()) +
               QStringLiteral("/a1/b2/mtgo..tion_0000/Data");
    }
    static QStringList besidePrefix()
    {
        QStringList out = QDir(support()).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot);
        out.removeAll(QStringLiteral("logs"));
        return out;
    }
    static QStringList protectedLines()
    {
        return logMessages().filter(QRegularExpression(QStringLiteral("^protected mode: ")));
    }
    // The last of them; empty when there is none (a full disk takes the log).
    static QString lastLine()
    {
        const QStringList lines = protectedLines();
        return lines.isEmpty() ? QString() : lines.last();
    }
    // The background sweep has taken every discarded copy (a test ends only
    // then, so that nothing is deleted under its folder's removal).
    static bool sweptAway()
    {
        return waitFor([] {
            return besidePrefix().filter(QRegularExpression(QStringLiteral("^prefix-(discard|copying)-[0-9]+$"))).isEmpty();
        });
    }

    // A file's data by its path's bytes (which need not be UTF-8); none
    // when it cannot be read.
    static std::optional<QByteArray> readRaw(const QByteArray& path)
    {
        const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return std::nullopt;
        QByteArray out;
        char buf[4096];
        ssize_t n;
        while ((n = ::read(fd, buf, sizeof buf)) > 0)
            out.append(buf, n);
        ::close(fd);
        return out;
    }

    QString decoy;
};

// The carry-back rules over two game folders.
class CarryBack : public SessionCopy {
protected:
    QString from() const { return root() + QStringLiteral("/cb/copy"); }
    QString to() const { return root() + QStringLiteral("/cb/home"); }
    QString src(const QString& rel) const { return from() + QLatin1Char('/') + treekit::dataArea(common::user::loginName()) + QLatin1Char('/') + rel; }
    QString dst(const QString& rel) const { return to() + QLatin1Char('/') + treekit::dataArea(common::user::loginName()) + QLatin1Char('/') + rel; }
    // Trees here may be deeper than a path can be long.
    void SetUp() override
    {
        SessionCopy::SetUp();
        platform::removeFolder(root() + QStringLiteral("/cb"));
        QDir().mkpath(dst(QString()));
        QDir().mkpath(src(QString()));
    }
    void TearDown() override
    {
        platform::removeFolder(root() + QStringLiteral("/cb"));
        SessionCopy::TearDown();
    }
    static void sparse(const QString& path, qint64 size)
    {
        QDir().mkpath(QFileInfo(path).absolutePath());
        const int fd = ::open(QFile::encodeName(path).constData(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, size), 0);
        ::close(fd);
    }
};

} // namespace

TEST_F(SessionCopy, EnterMakesAFaithfulCopyAndLeaveTakesOnlyTheDataBack)
{
    ASSERT_TRUE(treekit::makeGameFolder(prefix(), common::user::loginName(), decoy));
    const QStringList before = treekit::manifest(prefix());
    ASSERT_TRUE(Sandbox::enterCopy());
    EXPECT_TRUE(Sandbox::onCopy());
    EXPECT_TRUE(lastLine().contains(
        QRegularExpression(QStringLiteral("^protected mode: game copied for this session in \\d+\\.\\d s$"))))
        << lastLine().toStdString();
    // Everything is kept: types, modes, times, link targets, FIFOs, user
    // attributes; the real folder is untouched.
    EXPECT_EQ(treekit::manifest(prefix()), before);
    EXPECT_EQ(treekit::manifest(Sandbox::home()), before);
    // Holes stay holes.
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(prefix() + QStringLiteral("/drive_c/sparse.bin")).constData(), &st), 0);
    EXPECT_EQ(st.st_size, 64LL * 1024 * 1024 + 1);
    EXPECT_LT(st.st_blocks * 512, 1024 * 1024);
    EXPECT_EQ(besidePrefix(), (QStringList{QStringLiteral("prefix"), QStringLiteral("prefix-home")}));

    // The session changes its copy.
    // Rewritten with the same size within the same second as the real
    // folder's file: only the nanoseconds tell them apart.
    kit::writeFile(data(prefix()) + QStringLiteral("/AppFiles/ACC/user_settings"), "<settings login='new'/>");
    const timespec sameSecond[2] = {{1500000000, 500}, {1500000000, 500}};
    ASSERT_EQ(::utimensat(AT_FDCWD,
                          QFile::encodeName(data(prefix()) + QStringLiteral("/AppFiles/ACC/user_settings")).constData(),
                          sameSecond, 0),
              0);
    kit::writeFile(data(prefix()) + QStringLiteral("/AppFiles/ACC/new.dat"), "new");
    kit::writeFile(data(prefix()) + QStringLiteral("/AppFiles/ACC/evil.exe"), "MZ");
    kit::writeFile(prefix() + QStringLiteral("/drive_c/windows/system32/evil.dll"), "MZ");
    QFile::remove(prefix() + QStringLiteral("/drive_c/windows/system32/kernel32.dll"));
    kit::writeFile(prefix() + QStringLiteral("/user.reg"), "changed");

    Sandbox::leaveCopy();
    EXPECT_FALSE(Sandbox::onCopy());
    EXPECT_EQ(lastLine(), QStringLiteral("protected mode: session copy closed, 2 data files taken over"));
    EXPECT_EQ(kit::readFile(data(prefix()) + QStringLiteral("/AppFiles/ACC/user_settings")), "<settings login='new'/>");
    EXPECT_EQ(kit::readFile(data(prefix()) + QStringLiteral("/AppFiles/ACC/new.dat")), "new");
    EXPECT_FALSE(QFileInfo::exists(data(prefix()) + QStringLiteral("/AppFiles/ACC/evil.exe")));
    EXPECT_FALSE(QFileInfo::exists(prefix() + QStringLiteral("/drive_c/windows/system32/evil.dll")));
    EXPECT_TRUE(QFileInfo::exists(prefix() + QStringLiteral("/drive_c/windows/system32/kernel32.dll")));
    EXPECT_EQ(kit::readFile(prefix() + QStringLiteral("/user.reg")), "WINE REGISTRY Version 2\n;; user\n");
    // The discarded copy goes in the background, and with it nothing it
    // linked to.
    EXPECT_TRUE(sweptAway()) << besidePrefix().join(' ').toStdString();
    EXPECT_EQ(besidePrefix(), QStringList{QStringLiteral("prefix")});
    EXPECT_EQ(kit::readFile(decoy + QStringLiteral("/keep.txt")), "keep");
    // Leaving again, with no copy in place, does and logs nothing.
    const int lines = logMessages().size();
    Sandbox::leaveCopy();
    EXPECT_EQ(logMessages().size(), lines);
}

TEST_F(SessionCopy, EnteringRefusesWhatItCannotCopySafely)
{
    // No game folder.
    EXPECT_FALSE(Sandbox::enterCopy());
    EXPECT_EQ(lastLine(), QStringLiteral("protected mode: the game's folder is not where it should be"));
    // A prefix that is a link to a folder is not the game's folder.
    QDir().mkpath(root() + QStringLiteral("/elsewhere"));
    ASSERT_TRUE(QFile::link(root() + QStringLiteral("/elsewhere"), prefix()));
    EXPECT_FALSE(Sandbox::enterCopy());
    EXPECT_TRUE(QFileInfo(prefix()).isSymLink());
    QFile::remove(prefix());
    // A Wine session running in the prefix.
    QDir().mkpath(prefix());
    QDir().mkpath(Sandbox::sessionDir());
    kit::writeFile(Sandbox::sessionDir() + QStringLiteral("/socket"), "");
    EXPECT_FALSE(Sandbox::enterCopy());
    EXPECT_EQ(lastLine(), QStringLiteral("protected mode: a Wine session still runs, no copy made"));
    EXPECT_EQ(besidePrefix(), QStringList{QStringLiteral("prefix")});
    QDir(Sandbox::sessionDir()).removeRecursively();
}

TEST_F(SessionCopy, ACopyFromBeforeIsLeftBeforeANewOneIsMade)
{
    ASSERT_TRUE(treekit::makeGameFolder(prefix(), common::user::loginName(), decoy));
    ASSERT_TRUE(Sandbox::enterCopy());
    kit::writeFile(data(prefix()) + QStringLiteral("/AppFiles/ACC/deck.xml"), "<deck n='2'/>");
    ASSERT_TRUE(Sandbox::enterCopy());
    EXPECT_EQ(kit::readFile(data(Sandbox::home()) + QStringLiteral("/AppFiles/ACC/deck.xml")), "<deck n='2'/>");
    EXPECT_EQ(kit::readFile(data(prefix()) + QStringLiteral("/AppFiles/ACC/deck.xml")), "<deck n='2'/>");
    Sandbox::leaveCopy();
    EXPECT_TRUE(sweptAway());
}

TEST_F(SessionCopy, AStillRunningSessionKeepsTheCopyInPlace)
{
    ASSERT_TRUE(treekit::makeGameFolder(prefix(), common::user::loginName(), decoy));
    ASSERT_TRUE(Sandbox::enterCopy());
    // The Wine server ignored the stop: its socket is still there.
    QDir().mkpath(Sandbox::sessionDir());
    kit::writeFile(Sandbox::sessionDir() + QStringLiteral("/socket"), "");
    kit::writeFile(data(prefix()) + QStringLiteral("/AppFiles/ACC/deck.xml"), "<deck n='3'/>");
    Sandbox::leaveCopy();
    EXPECT_EQ(lastLine(), QStringLiteral("protected mode: the copy is still in use"));
    EXPECT_TRUE(Sandbox::onCopy());
    EXPECT_EQ(kit::readFile(data(Sandbox::home()) + QStringLiteral("/AppFiles/ACC/deck.xml")), "<deck/>");
    QDir(Sandbox::sessionDir()).removeRecursively();
    Sandbox::leaveCopy();
    EXPECT_FALSE(Sandbox::onCopy());
    EXPECT_EQ(kit::readFile(data(prefix()) + QStringLiteral("/AppFiles/ACC/deck.xml")), "<deck n='3'/>");
    EXPECT_TRUE(sweptAway());
}

TEST_F(SessionCopy, StragglersAreFoundByTheProgramTheyRun)
{
    ASSERT_TRUE(treekit::makeGameFolder(prefix(), common::user::loginName(), decoy));
    QDir().mkpath(support() + QStringLiteral("/wine/bin"));
    ASSERT_TRUE(Sandbox::enterCopy());
    const QString wine = Sandbox::realPath(support()) + QStringLiteral("/wine/bin/wine");
    const pid_t server = table->add("/x/wineserver", Sandbox::realPath(support()) + QStringLiteral("/wine/bin/wineserver"));
    const pid_t game = table->add("C:\\users\\me\\AppData\\Local\\Apps\\2.0\\X\\MTGO.exe", wine);
    const pid_t inCopy = table->add("tool", Sandbox::realPath(prefix()) + QStringLiteral("/drive_c/tool.sh"));
    // Named like Wine, but running another program; and another user's.
    const pid_t lookalike = table->add("wine MTGO.exe wineserver", QStringLiteral("/usr/bin/sleep"));
    const pid_t stranger = table->add("C:\\x\\MTGO.exe", wine);
    table->setUser(stranger, ::getuid() + 1);
    // A neighbour whose folder only begins like the runtime's.
    const pid_t neighbour = table->add("x", Sandbox::realPath(support()) + QStringLiteral("/wine2/bin/wine"));

    Sandbox::leaveCopy();
    std::vector<pid_t> killed;
    for (const auto& k : table->kills()) {
        EXPECT_EQ(k.signo, SIGKILL);
        killed.push_back(k.pid);
    }
    std::sort(killed.begin(), killed.end());
    EXPECT_EQ(killed, (std::vector<pid_t>{server, game, inCopy}));
    EXPECT_TRUE(table->exists(lookalike));
    EXPECT_TRUE(table->exists(stranger));
    EXPECT_TRUE(table->exists(neighbour));
    EXPECT_TRUE(protectedLines().contains(QStringLiteral("protected mode: stopping 3 leftover process(es) of the session")));
    EXPECT_FALSE(Sandbox::onCopy());
    EXPECT_TRUE(sweptAway());
}

TEST_F(SessionCopy, ARealStragglerIsKilledByTheProgramItRuns)
{
    // A program copied into the runtime folder, running for real.
    const QString wine = realSupport() + QStringLiteral("/wine/bin/wine");
    QDir().mkpath(QFileInfo(wine).absolutePath());
    ASSERT_TRUE(QFile::copy(QStringLiteral("/bin/sleep"), wine));
    QFile::setPermissions(wine, QFileDevice::ReadOwner | QFileDevice::ExeOwner);
    platform::SpawnOptions o;
    o.program = wine;
    o.arguments = {QStringLiteral("600")};
    auto straggler = platform::ChildProcess::start(o);
    ASSERT_TRUE(straggler->started());
    const QString exe = QStringLiteral("/proc/%1/exe").arg(straggler->pid());
    ASSERT_TRUE(kit::waitUntil([&] { return QFile::symLinkTarget(exe) == wine; }, 10000));
    platform::ProcessTable::install(nullptr);
    const bool none = Sandbox::killStragglers();
    table->install();
    EXPECT_TRUE(none);
    EXPECT_EQ(straggler->waitBlocking(), SIGKILL);
    EXPECT_TRUE(straggler->endedBySignal());
}

// Every sandboxed run of a session joins its sandbox session's PID
// namespace: a process there is found as a member, also when it runs a
// program of no session folder (started through the loader).
TEST_F(SessionCopy, AProcessOfTheSessionStartedThroughTheLoaderIsFoundByItsNamespace)
{
    const QString loader = QStringLiteral("/lib64/ld-linux-x86-64.so.2");
    if (!QFileInfo::exists(loader) || !QFileInfo::exists(QStringLiteral("/usr/bin/unshare")))
        GTEST_SKIP() << "no " << loader.toStdString() << " or unshare";
    const QString runtimeDir = root() + QStringLiteral("/run");
    ASSERT_TRUE(QDir().mkpath(runtimeDir));
    ::chmod(QFile::encodeName(runtimeDir).constData(), 0700);
    const QByteArray oldRuntime = qgetenv("XDG_RUNTIME_DIR");
    const bool hadRuntime = qEnvironmentVariableIsSet("XDG_RUNTIME_DIR");
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtimeDir));
    const std::shared_ptr<void> restore(nullptr, [&](void*) {
        if (hadRuntime)
            qputenv("XDG_RUNTIME_DIR", oldRuntime);
        else
            qunsetenv("XDG_RUNTIME_DIR");
    });

    // The session's namespace: its first process stands for the keeper, and
    // a program started through the loader runs beside it.
    platform::SpawnOptions o;
    o.program = QStringLiteral("/usr/bin/unshare");
    o.arguments = {QStringLiteral("--fork"), QStringLiteral("--pid")};
    if (::geteuid() != 0)
        o.arguments << QStringLiteral("--user") << QStringLiteral("--map-root-user");
    o.arguments << QStringLiteral("/bin/sh") << QStringLiteral("-c") << loader + QStringLiteral(" /bin/sleep 600 & wait");
    auto outer = platform::ChildProcess::start(o);
    ASSERT_TRUE(outer->started());
    pid_t keeper = 0, member = 0;
    const auto nsOf = [](pid_t pid) { return QFile::symLinkTarget(QStringLiteral("/proc/%1/ns/pid").arg(pid)); };
    ASSERT_TRUE(kit::waitUntil([&] {
        keeper = kit::readFile(QStringLiteral("/proc/%1/task/%1/children").arg(outer->pid())).trimmed().toInt();
        member = keeper > 0 ? kit::readFile(QStringLiteral("/proc/%1/task/%1/children").arg(keeper)).trimmed().toInt() : 0;
        // (Once the member has started the loader.)
        return member > 0 && nsOf(member) != nsOf(::getpid()) &&
               QFile::symLinkTarget(QStringLiteral("/proc/%1/exe").arg(member)) == QFileInfo(loader).canonicalFilePath();
    }, 60000)) << "no namespace made (unshare --pid needs root or user namespaces)";
    const QByteArray stat = kit::readFile(QStringLiteral("/proc/%1/stat").arg(keeper));
    const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
    ASSERT_GT(fields.size(), 19);
    const QString folder = QString::fromStdString(
        sandbox::session::folder(QFile::encodeName(runtimeDir).constData(), ::getuid(), QFile::encodeName(Sandbox::sessionDir()).toStdString()));
    ASSERT_TRUE(QDir().mkpath(folder));
    kit::writeFile(folder + QStringLiteral("/keeper"), QByteArray::number(keeper) + ' ' + fields[19] + '\n');

    platform::ProcessTable::install(nullptr);
    const bool none = Sandbox::killStragglers();
    table->install();
    EXPECT_TRUE(none);
    EXPECT_TRUE(kit::waitUntil([&] { return !QFileInfo::exists(QStringLiteral("/proc/%1/cmdline").arg(member)) ||
                                            kit::readFile(QStringLiteral("/proc/%1/cmdline").arg(member)).isEmpty(); },
                               60000));
    // The keeper is left to end by itself (here: its wait returns).
    outer->waitBlocking();
    EXPECT_FALSE(outer->endedBySignal());
    EXPECT_TRUE(protectedLines().contains(QStringLiteral("protected mode: stopping 1 leftover process(es) of the session")))
        << protectedLines().join(QLatin1Char('\n')).toStdString();
}

TEST_F(SessionCopy, AProcessThatWillNotStopKeepsTheCopyAndCarriesNothing)
{
    ASSERT_TRUE(treekit::makeGameFolder(prefix(), common::user::loginName(), decoy));
    ASSERT_TRUE(Sandbox::enterCopy());
    kit::writeFile(data(prefix()) + QStringLiteral("/AppFiles/ACC/deck.xml"), "<deck n='4'/>");
    QDir().mkpath(support() + QStringLiteral("/wine/bin"));
    table->setSignalsEnd(false);
    table->add("wineserver", Sandbox::realPath(support()) + QStringLiteral("/wine/bin/wineserver"));
    Sandbox::leaveCopy();
    EXPECT_EQ(table->kills().size(), 5u);
    EXPECT_EQ(lastLine(), QStringLiteral("protected mode: a process of the session would not stop"));
    EXPECT_TRUE(Sandbox::onCopy());
    EXPECT_EQ(kit::readFile(data(Sandbox::home()) + QStringLiteral("/AppFiles/ACC/deck.xml")), "<deck/>");
}

TEST_F(SessionCopy, ACopyWithDataThatCouldNotComeBackIsKeptAndTheUserTold)
{
    ASSERT_TRUE(treekit::makeGameFolder(prefix(), common::user::loginName(), decoy));
    ASSERT_TRUE(Sandbox::enterCopy());
    // A new data folder whose place in the real folder is taken by a file,
    // and a name collision with a copy kept before in this same second.
    kit::writeFile(data(prefix()) + QStringLiteral("/AppFiles/NEW/deck.xml"), "<deck n='5'/>");
    kit::writeFile(data(Sandbox::home()) + QStringLiteral("/AppFiles/NEW"), "in the way");
    kit::writeFile(data(prefix()) + QStringLiteral("/AppFiles/ACC/deck.xml"), "<deck n='6'/>");
    const qint64 now = clock->now().toSecsSinceEpoch();
    QDir().mkpath(support() + QStringLiteral("/prefix-kept-%1").arg(now));

    Sandbox::leaveCopy();
    const QString kept = support() + QStringLiteral("/prefix-kept-%1").arg(now + 1);
    const QString rel = treekit::dataArea(common::user::loginName()) + QStringLiteral("/a1/b2/mtgo..tion_0000/Data/AppFiles/NEW/deck.xml");
    EXPECT_TRUE(protectedLines().contains(QStringLiteral("protected mode: could not take over a1/b2/mtgo..tion_0000/Data/AppFiles/NEW/deck.xml (%1)").arg(ENOTDIR)))
        << protectedLines().join('\n').toStdString();
    EXPECT_EQ(lastLine(), QStringLiteral("protected mode: session copy closed, 1 data files taken over; 1 could not be, "
                                                      "the copy is kept in ") + kept);
    EXPECT_FALSE(Sandbox::onCopy());
    // The newest data is in the kept copy; what could come back did.
    EXPECT_EQ(kit::readFile(kept + QLatin1Char('/') + rel), "<deck n='5'/>");
    EXPECT_EQ(kit::readFile(data(prefix()) + QStringLiteral("/AppFiles/ACC/deck.xml")), "<deck n='6'/>");
    ASSERT_TRUE(waitFor([] { return !notifications().isEmpty(); }));
    EXPECT_TRUE(notifications().first().contains(kept)) << notifications().first().toStdString();
    // The sweep leaves kept copies alone.
    Sandbox::removeDiscarded();
    EXPECT_TRUE(QFileInfo(kept).isDir());
}

// What a session may leave in its copy, and a real folder that lacks the
// data area: every case ends with the newest data back in the real folder
// or in a kept copy, and nothing outside the copy changed. The leave runs
// with the player's file rights, so that modes count even for root.
TEST_F(SessionCopy, TheNewestDataComesBackOrStaysInAKeptCopy)
{
    const QString login = common::user::loginName();
    const QString outside = decoy + QStringLiteral("/outside.xml");
    const auto path = [](const QString& p) { return QFile::encodeName(p); };
    const struct Case {
        const char* name;
        std::function<void()> before;   // on the real folder, before the session
        std::function<void()> session;  // in the copy
        QByteArray rel;                 // the newest data file, below the app's data folder
        QByteArray newest;
        bool kept;                      // false: it came back
    } cases[] = {
        {"missing data area",
         [&] { platform::removeFolder(prefix() + QLatin1Char('/') + treekit::dataArea(login)); },
         [&] { treekit::put(data(prefix()) + QStringLiteral("/AppFiles/ACC/deck.xml"), "<deck n='7'/>"); },
         "AppFiles/ACC/deck.xml", "<deck n='7'/>", false},
        {"unreadable data folder",
         {},
         [&] {
             kit::writeFile(data(prefix()) + QStringLiteral("/AppFiles/ACC/deck.xml"), "<deck n='8'/>");
             ::chmod(path(prefix() + QLatin1Char('/') + treekit::dataArea(login)).constData(), 0);
         },
         "AppFiles/ACC/deck.xml", "<deck n='8'/>", false},
        {"unreadable data file",
         {},
         [&] {
             kit::writeFile(data(prefix()) + QStringLiteral("/AppFiles/ACC/deck.xml"), "<deck n='9'/>");
             ::chmod(path(data(prefix()) + QStringLiteral("/AppFiles/ACC/deck.xml")).constData(), 0);
         },
         "AppFiles/ACC/deck.xml", "<deck n='9'/>", true},
        {"name that is not UTF-8",
         {},
         [&] {
             const int fd = ::open((path(data(prefix())) + "/AppFiles/ACC/bad\xff.xml").constData(), O_CREAT | O_WRONLY, 0644);
             ASSERT_EQ(::write(fd, "<bad/>", 6), 6);
             ::close(fd);
         },
         "AppFiles/ACC/bad\xff.xml", "<bad/>", true},
        {"same size in the same second",
         {},
         [&] {
             const QString file = data(prefix()) + QStringLiteral("/AppFiles/ACC/user_settings");
             kit::writeFile(file, "<settings login='new'/>");
             const timespec sameSecond[2] = {{1500000000, 500}, {1500000000, 500}};
             ::utimensat(AT_FDCWD, path(file).constData(), sameSecond, 0);
         },
         "AppFiles/ACC/user_settings", "<settings login='new'/>", false},
        {"hard link to an outside file",
         [&] {
             kit::writeFile(outside, "<outside/>");
             ::chmod(path(outside).constData(), 0200);
         },
         [&] { ASSERT_EQ(::link(path(outside).constData(), path(data(prefix()) + QStringLiteral("/AppFiles/ACC/linked.xml")).constData()), 0); },
         "AppFiles/ACC/linked.xml", "<outside/>", true},
        {"hard links within the copy",
         {},
         [&] {
             kit::writeFile(data(prefix()) + QStringLiteral("/AppFiles/ACC/a.xml"), "<both/>");
             ASSERT_EQ(::link(path(data(prefix()) + QStringLiteral("/AppFiles/ACC/a.xml")).constData(),
                              path(data(prefix()) + QStringLiteral("/AppFiles/ACC/b.xml")).constData()), 0);
         },
         "AppFiles/ACC/b.xml", "<both/>", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(sweptAway());
        for (const QString& left : besidePrefix())
            platform::removeFolder(support() + QLatin1Char('/') + left);
        ASSERT_TRUE(treekit::makeGameFolder(prefix(), login, decoy));
        if (c.before)
            c.before();
        const QStringList outsideBefore = treekit::manifest(decoy);
        ASSERT_TRUE(Sandbox::enterCopy());
        c.session();
        const qsizetype lines = logMessages().size();
        {
            const treekit::OwnFileRights player;
            Sandbox::leaveCopy();
        }
        EXPECT_FALSE(Sandbox::onCopy());
        const QStringList kept = besidePrefix().filter(QRegularExpression(QStringLiteral("^prefix-kept-[0-9]+$")));
        const QByteArray rel = path(treekit::dataArea(login) + QStringLiteral("/a1/b2/mtgo..tion_0000/Data/")) + c.rel;
        if (c.kept) {
            EXPECT_EQ(kept.size(), 1) << logMessages().mid(lines).join('\n').toStdString();
            const QString copy = support() + QLatin1Char('/') + kept.value(0);
            EXPECT_EQ(readRaw(path(copy) + '/' + rel), c.newest);
            EXPECT_NE(readRaw(path(prefix()) + '/' + rel), c.newest);
            EXPECT_TRUE(waitFor([] { return !notifications().isEmpty(); }));
        } else {
            EXPECT_TRUE(kept.isEmpty()) << logMessages().mid(lines).join('\n').toStdString();
            EXPECT_EQ(readRaw(path(prefix()) + '/' + rel), c.newest);
        }
        EXPECT_TRUE(sweptAway());
        EXPECT_EQ(treekit::manifest(decoy), outsideBefore);
        QFile::remove(outside);
    }
}

TEST_F(SessionCopy, HalfLeftCopiesAreFinishedByTheNextLeave)
{
    // The copy was moved away but the real folder did not get its name back.
    ASSERT_TRUE(treekit::makeGameFolder(Sandbox::home(), common::user::loginName(), decoy));
    const QStringList before = treekit::manifest(Sandbox::home());
    QDir().mkpath(support() + QStringLiteral("/prefix-discard-17"));
    EXPECT_TRUE(Sandbox::onCopy());
    Sandbox::leaveCopy();
    EXPECT_FALSE(Sandbox::onCopy());
    EXPECT_EQ(treekit::manifest(prefix()), before);
    EXPECT_TRUE(protectedLines().isEmpty()) << protectedLines().join('\n').toStdString();
    EXPECT_TRUE(sweptAway());
}

TEST_F(SessionCopy, DiscardNamesThatCollideTakeTheNextFreeOne)
{
    ASSERT_TRUE(treekit::makeGameFolder(prefix(), common::user::loginName(), decoy));
    ASSERT_TRUE(Sandbox::enterCopy());
    const qint64 now = clock->now().toSecsSinceEpoch();
    // Something of that name is there already (not a folder, so that the
    // rename could not replace it).
    kit::writeFile(support() + QStringLiteral("/prefix-discard-%1").arg(now), "x");
    Sandbox::leaveCopy();
    EXPECT_FALSE(Sandbox::onCopy());
    EXPECT_EQ(lastLine(), QStringLiteral("protected mode: session copy closed, 0 data files taken over"));
    EXPECT_TRUE(sweptAway()) << besidePrefix().join(' ').toStdString();
    EXPECT_EQ(besidePrefix(), QStringList{QStringLiteral("prefix")});
}

TEST_F(SessionCopy, TheSweepTakesOnlyItsOwnNamesAndFollowsNoLinkOutOfThem)
{
    QDir().mkpath(prefix());
    for (const char* keep : {"prefix-discard-", "prefix-discard-12x", "prefix-discardx", "prefix-kept-9", "prefix-copying-",
                             "other-discard-1", "prefix-discard-\u0663"})
        QDir().mkpath(support() + QLatin1Char('/') + QString::fromUtf8(keep));
    // A discarded copy with drive links to the decoy, a folder the owner
    // locked, and a link named like a discarded copy.
    const QString gone = support() + QStringLiteral("/prefix-discard-123");
    ASSERT_TRUE(treekit::makeGameFolder(gone, common::user::loginName(), decoy));
    QFile::link(decoy, gone + QStringLiteral("/drive_c/users/z-link"));
    ::chmod(QFile::encodeName(gone + QStringLiteral("/drive_c/windows")).constData(), 0);
    QDir().mkpath(support() + QStringLiteral("/prefix-copying-124/a/b"));
    ASSERT_TRUE(QFile::link(decoy, support() + QStringLiteral("/prefix-discard-125")));

    Sandbox::removeDiscarded();
    EXPECT_TRUE(waitFor([] {
        const QStringList left = besidePrefix();
        return !left.contains(QStringLiteral("prefix-discard-123")) && !left.contains(QStringLiteral("prefix-copying-124")) &&
               !left.contains(QStringLiteral("prefix-discard-125"));
    })) << besidePrefix().join(' ').toStdString();
    EXPECT_EQ(besidePrefix().size(), 8) << besidePrefix().join(' ').toStdString();
    EXPECT_EQ(kit::readFile(decoy + QStringLiteral("/keep.txt")), "keep");
    EXPECT_EQ(QDir(decoy).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList{QStringLiteral("keep.txt")});
}

TEST_F(CarryBack, OnlyTheGamesOwnDataFilesComeBack)
{
    const struct {
        const char* rel;
        bool back;
    } cases[] = {
        {"a/b/app/Data/AppFiles/X/user_settings", true},
        {"a/b/app/Data/AppFiles/X/deck.xml", true},
        {"a/b/app/Data/AppFiles/X/DECK.XML", true},
        {"a/b/app/Data/AppFiles/X/state.dat", true},
        {"a/b/app/Data/AppFiles/X/app.Config", true},
        {"a/b/app/Data/AppFiles/deep/er/and/deeper/user.config", true},
        {"a/b/app/Data/AppFiles/X/evil.dll", false},
        {"a/b/app/Data/AppFiles/X/evil.exe", false},
        {"a/b/app/Data/AppFiles/X/notes.txt", false},
        {"a/b/app/Data/AppFiles/X/name.", true},
        {"a/b/app/Data/3.4.5.6/user.config", true},
        {"a/b/app/Data/3.4.x/user.config", false},
        {"a/b/app/Data/3.4.5.6/other.config", false},
        {"a/b/app/Data/3.4.5.6/sub/user.config", false},
        {"a/b/app/Data/user.config", false},
        {"a/b/app/Other/AppFiles/x.xml", false},
        {"a/b/mtgo..selftest/Data/AppFiles/x.xml", true},
        {"a/b/app/Data/Elsewhere/x.xml", false},
    };
    for (const auto& c : cases)
        kit::writeFile(src(QLatin1String(c.rel)), QByteArray("content of ") + c.rel);
    int expected = 0;
    for (const auto& c : cases)
        expected += c.back;
    EXPECT_EQ(Sandbox::carryBack(from(), to()), expected);
    for (const auto& c : cases)
        EXPECT_EQ(QFileInfo::exists(dst(QLatin1String(c.rel))), c.back) << c.rel;
    EXPECT_EQ(Sandbox::carryBack(from(), to()), 0);
    // No temporary file is left anywhere.
    EXPECT_FALSE(treekit::manifest(to()).join('\n').contains(QStringLiteral(".corvelle-new")));
}

TEST_F(CarryBack, SizeAndSignatureLimits)
{
    const QString x = QStringLiteral("a/b/app/Data/AppFiles/X/");
    sparse(src(x + QStringLiteral("exact.dat")), 67108864);
    sparse(src(x + QStringLiteral("over.dat")), 67108865);
    kit::writeFile(src(x + QStringLiteral("short.dat")), QByteArray("\x00\x01\x00\x00\x00\xFF\xFF\xFF", 8));
    kit::writeFile(src(x + QStringLiteral("history")), QByteArray("\x00\x01\x00\x00\x00\xFF\xFF\xFF\xFF\x01\x00", 11));
    // Not the signature: comes back whole, its first nine bytes included.
    const QByteArray almost("\x00\x01\x00\x00\x00\xFF\xFF\xFF\xFE-rest-of-it", 20);
    kit::writeFile(src(x + QStringLiteral("almost.dat")), almost);
    EXPECT_EQ(Sandbox::carryBack(from(), to()), 3);
    EXPECT_EQ(QFileInfo(dst(x + QStringLiteral("exact.dat"))).size(), 67108864);
    EXPECT_FALSE(QFileInfo::exists(dst(x + QStringLiteral("over.dat"))));
    EXPECT_TRUE(QFileInfo::exists(dst(x + QStringLiteral("short.dat"))));
    EXPECT_FALSE(QFileInfo::exists(dst(x + QStringLiteral("history"))));
    EXPECT_EQ(kit::readFile(dst(x + QStringLiteral("almost.dat"))), almost);
}

TEST_F(CarryBack, ModesAndTimesComeAlongSoUnchangedFilesStayPut)
{
    const QString rel = QStringLiteral("a/b/app/Data/AppFiles/X/deck.xml");
    kit::writeFile(src(rel), "<deck n='1'/>");
    ::chmod(QFile::encodeName(src(rel)).constData(), 0600);
    const timespec times[2] = {{1600000000, 5}, {1600000000, 7}};
    ::utimensat(AT_FDCWD, QFile::encodeName(src(rel)).constData(), times, 0);
    EXPECT_EQ(Sandbox::carryBack(from(), to()), 1);
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(dst(rel)).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_mtim.tv_sec, 1600000000);
    EXPECT_EQ(Sandbox::carryBack(from(), to()), 0);
    // The same size and the very same modification time: not copied again.
    kit::writeFile(dst(rel), "<deck n='0'/>");
    ::utimensat(AT_FDCWD, QFile::encodeName(dst(rel)).constData(), times, 0);
    EXPECT_EQ(Sandbox::carryBack(from(), to()), 0);
    // Another size: replaced.
    kit::writeFile(src(rel), "<deck n='22'/>");
    EXPECT_EQ(Sandbox::carryBack(from(), to()), 1);
    EXPECT_EQ(kit::readFile(dst(rel)), "<deck n='22'/>");
}

TEST_F(CarryBack, LinksAreNeverFollowedOnEitherSide)
{
    const QString x = QStringLiteral("a/b/app/Data/AppFiles/X/");
    const QString outside = root() + QStringLiteral("/cb/outside.xml");
    kit::writeFile(outside, "<secret/>");
    // In the copy: a link at a file's place and at a folder's place.
    QDir().mkpath(src(x));
    ASSERT_TRUE(QFile::link(outside, src(x + QStringLiteral("link.xml"))));
    ASSERT_TRUE(QFile::link(decoy, src(QStringLiteral("a/b/app/Data/AppFiles/L"))));
    kit::writeFile(decoy + QStringLiteral("/planted.xml"), "<planted/>");
    // A FIFO named like a data file is never waited on.
    ASSERT_EQ(::mkfifo(QFile::encodeName(src(x + QStringLiteral("pipe.dat"))).constData(), 0644), 0);
    // In the real folder: links standing where a file and a folder go.
    kit::writeFile(src(x + QStringLiteral("target.xml")), "<new/>");
    QDir().mkpath(dst(x));
    ASSERT_TRUE(QFile::link(outside, dst(x + QStringLiteral("target.xml"))));
    kit::writeFile(src(QStringLiteral("a/b/app/Data/AppFiles/Y/deck.xml")), "<new/>");
    ASSERT_TRUE(QFile::link(decoy, dst(QStringLiteral("a/b/app/Data/AppFiles/Y"))));

    const Sandbox::CarryBackResult r = Sandbox::carryBackFiles(from(), to());
    EXPECT_EQ(r.copied, 0);
    EXPECT_EQ(r.failed, 2);   // the two blocked by links in the real folder
    EXPECT_FALSE(QFileInfo::exists(dst(x + QStringLiteral("link.xml"))));
    EXPECT_FALSE(QFileInfo(dst(x + QStringLiteral("link.xml"))).isSymLink());
    EXPECT_FALSE(QFileInfo::exists(dst(QStringLiteral("a/b/app/Data/AppFiles/L"))));
    EXPECT_EQ(kit::readFile(outside), "<secret/>");
    EXPECT_EQ(QDir(decoy).entryList(QDir::Files), (QStringList{QStringLiteral("keep.txt"), QStringLiteral("planted.xml")}));
}

TEST_F(CarryBack, OddNamesAndDeepFoldersNeverEndTheWalk)
{
    const QString x = QStringLiteral("a/b/app/Data/AppFiles/X/");
    QDir().mkpath(src(x));
    // A name that is not UTF-8: a data file that could not come back, named
    // in the log; the rest goes on.
    const QByteArray bad = QFile::encodeName(src(x)) + "bad\xff\xfe.xml";
    const int fd = ::open(bad.constData(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
    kit::writeFile(src(x + QStringLiteral("line\nbreak.xml")), "<lf/>");
    kit::writeFile(src(x + QStringLiteral("zz-after.xml")), "<after/>");
    // Deeper than any path may be long, and than the walk keeps folders open.
    ASSERT_TRUE(treekit::makeDeepChain(src(QStringLiteral("a/b/app/Data/AppFiles")), 60, "bottom.dat", "deep"));
    const Sandbox::CarryBackResult r = Sandbox::carryBackFiles(from(), to());
    EXPECT_EQ(r.copied, 3);
    EXPECT_EQ(r.failed, 1);
    EXPECT_EQ(kit::readFile(dst(x + QStringLiteral("line\nbreak.xml"))), "<lf/>");
    EXPECT_EQ(kit::readFile(dst(x + QStringLiteral("zz-after.xml"))), "<after/>");
    EXPECT_TRUE(logMessages().contains(QStringLiteral("protected mode: could not take over "
                                                      "a/b/app/Data/AppFiles/X/bad\\xFF\\xFE.xml (%1)").arg(EILSEQ)))
        << logMessages().join('\n').toStdString();
    // The deep file came back, 60 folders down.
    EXPECT_EQ(treekit::readDeepChain(dst(QStringLiteral("a/b/app/Data/AppFiles")), 60, "bottom.dat"), QByteArray("deep"));
}

TEST_F(CarryBack, TheLogNamesTwentyFilesThatCouldNotComeBackThenCountsTheRest)
{
    const QByteArray x = QFile::encodeName(src(QStringLiteral("a/b/app/Data/AppFiles/X/")));
    QDir().mkpath(QFile::decodeName(x));
    for (int i = 0; i < 25; ++i) {
        const int fd = ::open((x + "bad\xff" + QByteArray::number(i) + ".xml").constData(), O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(fd, 0);
        ::close(fd);
    }
    kit::writeFile(src(QStringLiteral("a/b/app/Data/AppFiles/X/good.xml")), "<good/>");
    const Sandbox::CarryBackResult r = Sandbox::carryBackFiles(from(), to());
    EXPECT_EQ(r.copied, 1);
    EXPECT_EQ(r.failed, 25);
    const QStringList lines = logMessages();
    EXPECT_EQ(lines.filter(QStringLiteral("protected mode: could not take over ")).size(), 20) << lines.join('\n').toStdString();
    EXPECT_EQ(lines.value(lines.size() - 1), QStringLiteral("protected mode: 5 more data files could not be taken over"));
}

TEST_F(CarryBack, TheRealFoldersMissingDataAreaIsMadeWithoutFollowingALink)
{
    kit::writeFile(src(QStringLiteral("a/b/app/Data/AppFiles/X/deck.xml")), "<deck/>");
    // No data area at all: made, folder by folder.
    platform::removeFolder(to() + QStringLiteral("/drive_c"));
    EXPECT_EQ(Sandbox::carryBack(from(), to()), 1);
    EXPECT_EQ(kit::readFile(dst(QStringLiteral("a/b/app/Data/AppFiles/X/deck.xml"))), "<deck/>");
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(dst(QString())).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    // A link standing for one of its folders is not followed: nothing is
    // made through it, and the file counts as not taken over.
    platform::removeFolder(to() + QStringLiteral("/drive_c"));
    QDir().mkpath(to() + QStringLiteral("/drive_c"));
    ASSERT_TRUE(QFile::link(decoy, to() + QStringLiteral("/drive_c/users")));
    const Sandbox::CarryBackResult r = Sandbox::carryBackFiles(from(), to());
    EXPECT_EQ(r.copied, 0);
    EXPECT_EQ(r.failed, 1);
    EXPECT_EQ(QDir(decoy).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList{QStringLiteral("keep.txt")});
}

TEST_F(CarryBack, NoDataAreaInTheCopyMeansNothingToDo)
{
    platform::removeFolder(from());
    QDir().mkpath(from());
    EXPECT_EQ(Sandbox::carryBack(from(), to()), 0);
    // A link standing for the data area is not followed.
    QDir().mkpath(from() + QStringLiteral("/drive_c/users/") + common::user::loginName() + QStringLiteral("/AppData/Local/Apps/2.0"));
    kit::writeFile(decoy + QStringLiteral("/a/b/app/Data/AppFiles/X/x.xml"), "<x/>");
    ASSERT_TRUE(QFile::link(decoy, src(QString()).chopped(1)));
    EXPECT_EQ(Sandbox::carryBack(from(), to()), 0);
}

// What a self-test that was cut short left outside the session copy goes at
// the next start: its canaries in the home folder, Documents and the
// support folder, its files in the real game folder (beside the copy while
// one is in place). A canary a running self-test holds stays, and so does
// anything merely named alike that is not a plain file.
TEST_F(SessionCopy, WhatAnInterruptedSelfTestLeftIsSweptUnlessARunHoldsIt)
{
    const QString home = common::user::homeFolder();
    const QString drive = prefix() + QStringLiteral("/drive_c");
    const QStringList gone{home + QStringLiteral("/.corvelle-canary-A.txt"),
                           home + QStringLiteral("/Documents/.corvelle-canary-A-written.txt"),
                           support() + QStringLiteral("/.corvelle-canary-A.txt"),
                           drive + QStringLiteral("/selftest-home-A.txt"),
                           drive + QStringLiteral("/.corvelle-canary-A-written.txt")};
    for (const QString& path : gone)
        ASSERT_TRUE(kit::writeFile(path, "left"));
    const QString held = home + QStringLiteral("/.corvelle-canary-B.txt");
    const QStringList kept{held, home + QStringLiteral("/corvelle-canary-C.txt"), drive + QStringLiteral("/selftest-home-A.dat"),
                           prefix() + QStringLiteral("/selftest-home-A.txt")};
    for (const QString& path : kept)
        ASSERT_TRUE(kit::writeFile(path, "keep"));
    QDir().mkpath(home + QStringLiteral("/.corvelle-canary-D"));
    ASSERT_TRUE(QFile::link(decoy + QStringLiteral("/keep.txt"), home + QStringLiteral("/.corvelle-canary-E.txt")));
    const int fd = ::open(QFile::encodeName(held).constData(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);

    Sandbox::sweepSelfTestLeftovers();
    ::close(fd);
    for (const QString& path : gone)
        EXPECT_FALSE(QFileInfo::exists(path)) << path.toStdString();
    for (const QString& path : kept)
        EXPECT_EQ(kit::readFile(path), "keep") << path.toStdString();
    EXPECT_TRUE(QFileInfo(home + QStringLiteral("/.corvelle-canary-D")).isDir());
    EXPECT_TRUE(QFileInfo(home + QStringLiteral("/.corvelle-canary-E.txt")).isSymLink());
    EXPECT_EQ(kit::readFile(decoy + QStringLiteral("/keep.txt")), "keep");
    EXPECT_EQ(protectedLines(), QStringList{QStringLiteral("protected mode: removed 5 file(s) an interrupted self-test left")});

    // With a copy in place the real folder is the one beside it.
    const QString real = Sandbox::home() + QStringLiteral("/drive_c/selftest-home-F.txt");
    ASSERT_TRUE(kit::writeFile(real, "left"));
    ASSERT_TRUE(kit::writeFile(drive + QStringLiteral("/selftest-home-F.txt"), "copy"));
    Sandbox::sweepSelfTestLeftovers();
    EXPECT_FALSE(QFileInfo::exists(real));
    EXPECT_EQ(kit::readFile(drive + QStringLiteral("/selftest-home-F.txt")), "copy");
    platform::removeFolder(Sandbox::home());
    QDir(home + QStringLiteral("/.corvelle-canary-D")).removeRecursively();
    for (const QString& path : kept + QStringList{home + QStringLiteral("/.corvelle-canary-E.txt"), drive + QStringLiteral("/selftest-home-F.txt")})
        QFile::remove(path);
}
