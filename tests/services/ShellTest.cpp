#include "tests/services/ServicesFixture.h"

#include "Clock.h"
#include "tests/kit/Coro.h"
#include "tests/kit/FakeProcessTable.h"
#include "tests/kit/Kit.h"
#include "Paths.h"
#include "Protected/Sandbox.h"
#include "Shell.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTimer>

#include <csignal>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>

using namespace services;

namespace {

QString runSync(const QString& path, const QStringList& args, const Shell::Env& env = {}, bool clean = false)
{
    std::optional<QString> out;
    EXPECT_TRUE(kit::await(Shell::run(path, args, env, clean), &out, 20000));
    return out.value_or(QStringLiteral("<no result>"));
}

QString sh(const QString& script)
{
    return runSync(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), script});
}

QString logFile()
{
    return Paths::logs() + QStringLiteral("/launcher.log");
}

QStringList leftoverTempFiles()
{
    return QDir(tmpDir()).entryList({QStringLiteral("mtgo-*.log")}, QDir::Files);
}

} // namespace

using ShellTest = ServicesTest;

TEST(ShellFilter, KeepsOnlyTheLinesThatMatter)
{
    struct Case {
        QString in, out;
    };
    const Case cases[] = {
        {"one\n\ntwo\n", "one\ntwo"},
        {"keep\n\tindented\nmvk-info: x\nx mvk- y\nlast", "keep\nlast"},
        {"single line", "single line"},
        {"", ""},
        {"\n\n\n", ""},
        {" \t lead blank kept\n", " \t lead blank kept"},
        {"crlf\r\nnext", "crlf\r\nnext"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Shell::cleanOutput(c.in), c.out) << c.in.toStdString();
}

TEST_F(ShellTest, RunReturnsFilteredOutputOfBothStreams)
{
    EXPECT_EQ(sh(QStringLiteral("printf 'a\\n\\n\\tb\\nmvk-c\\n'; echo err >&2; printf 'last'")), QStringLiteral("a\nerr\nlast"));
    EXPECT_EQ(sh(QStringLiteral("printf 'no line end'")), QStringLiteral("no line end"));
    EXPECT_TRUE(leftoverTempFiles().isEmpty());
}

TEST_F(ShellTest, RunOfAMissingProgramOrUnreadableOutputIsEmpty)
{
    // Even a run that cannot start answers from the event loop, after the
    // call has returned.
    bool answered = false;
    QObject context;
    QCoro::connect(Shell::run(QStringLiteral("/nonexistent/tool"), {}), &context, [&](const QString&) { answered = true; });
    EXPECT_FALSE(answered);
    ASSERT_TRUE(waitFor([&] { return answered; }));

    QElapsedTimer t;
    t.start();
    EXPECT_EQ(runSync(QStringLiteral("/nonexistent/tool"), {}), QString());
    EXPECT_LT(t.elapsed(), 10000);   // no wait for a program that never started
    // Not UTF-8: the whole output is dropped, not half of it.
    EXPECT_EQ(sh(QStringLiteral("printf 'DONE\\n\\377\\376 broken\\n'")), QString());
    EXPECT_TRUE(leftoverTempFiles().isEmpty());
}

TEST_F(ShellTest, RunWaitsForTheProcessNotTheFileAndHoldsNoThread)
{
    // The main thread keeps serving while the child runs, and no thread is
    // started to wait for it (the child's end arrives on its pidfd): the
    // child goes on once the main thread has counted five ticks.
    const auto threads = [] { return QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size(); };
    const qsizetype before = threads();
    qsizetype most = before;
    const QString ticked = root() + QStringLiteral("/ticked");
    const QString release = root() + QStringLiteral("/release");
    QFile::remove(ticked);
    QFile::remove(release);
    int ticks = 0;
    QStringList namedWhileRunning{QStringLiteral("(not looked at)")};
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&] {
        most = std::max(most, threads());
        if (++ticks == 5) {
            // The child waits for this tick: its output file has no name
            // left, so a launcher ended now would leave nothing behind.
            namedWhileRunning = leftoverTempFiles();
            kit::writeFile(ticked, {});
        }
    });
    timer.start(20);
    // The child leaves grandchildren, one holding the output open, that stay
    // until the run is over: the run ends when the child ends, not at the
    // end of the file. (The waits give up after a minute, so that nothing
    // is left behind when the run is wrong.)
    const auto waitForFile = [](const QString& file) {
        return QStringLiteral("for i in $(seq 1 1200); do [ -e '%1' ] && break; sleep 0.05; done").arg(file);
    };
    EXPECT_EQ(sh(QStringLiteral("echo started; (%1 >/dev/null 2>&1 &); (%1 &); %2; echo done").arg(waitForFile(release), waitForFile(ticked))),
              QStringLiteral("started\ndone"));
    EXPECT_GE(ticks, 5);
    EXPECT_EQ(namedWhileRunning, QStringList());
    EXPECT_EQ(most, before);
    kit::writeFile(release, {});
}

TEST_F(ShellTest, RunEnvironmentIsOursPlusTheGivenOrOnlyTheGiven)
{
    ScopedEnv mine("SERVICES_MINE", QByteArray("inherited"));
    const QString script = QStringLiteral("echo \"${SERVICES_MINE:-none} ${EXTRA:-none}\"");
    EXPECT_EQ(runSync(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), script}, {{"EXTRA", "given"}}),
              QStringLiteral("inherited given"));
    EXPECT_EQ(runSync(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), script},
                      {{"EXTRA", "given"}, {"SERVICES_MINE", "replaced"}}),
              QStringLiteral("replaced given"));
    EXPECT_EQ(runSync(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), script}, {{"EXTRA", "only"}}, true),
              QStringLiteral("none only"));
}

TEST_F(ShellTest, SpawnAppendsToItsLogAndCreatesTheFolders)
{
    const QString log = root() + QStringLiteral("/deep/er/spawn.log");
    Shell::Task first = Shell::spawn(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QStringLiteral("echo one; echo two >&2")}, {}, log);
    ASSERT_TRUE(first->started());
    first->waitBlocking();
    Shell::Task second = Shell::spawn(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QStringLiteral("echo three; read x || echo stdin-empty")}, {}, log);
    second->waitBlocking();
    EXPECT_EQ(kit::readFile(log), QByteArray("one\ntwo\nthree\nstdin-empty\n"));

    // A log that cannot be opened: the program still runs.
    Shell::Task third = Shell::spawn(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QStringLiteral("exit 4")}, {}, root());
    ASSERT_TRUE(third->started());
    EXPECT_EQ(third->waitBlocking(), 4);

    // A program that cannot start gives a task that never ran.
    Shell::Task none = Shell::spawn(QStringLiteral("/nonexistent/program"), {});
    EXPECT_FALSE(none->started());
    EXPECT_FALSE(none->isRunning());
}

TEST_F(ShellTest, WineEnvironmentOfTheRosettaEngine)
{
    const QString s = supportDir();
    const QString bin = s + QStringLiteral("/wine/Wine Staging.app/Contents/Resources/wine/bin");
    const Shell::Env expected{
        {"WINEPREFIX", s + "/prefix"},
        {"WINEARCH", "win64"},
        {"WINEDEBUG", "-all"},
        {"LANG", "en_US.UTF-8"},
        {"LC_ALL", "en_US.UTF-8"},
        {"PATH", bin + ":/usr/bin:/bin:/usr/sbin:/sbin"},
        {"COMPlus_NoGuiFromShim", "1"},
        {"WINEMSYNC", "1"},
        {"WINEESYNC", "1"},
        {"COMPlus_GCgen0size", "0x30000000"},
        {"COMPlus_gcConcurrent", "0"},
        {"WINEDLLOVERRIDES", "winemenubuilder.exe=d"},
    };
    EXPECT_EQ(Shell::wineEnv(), expected);

    ScopedEnv debug("MTGO_WINEDEBUG", QByteArray(""));
    ScopedEnv gc("MTGO_GC_CONCURRENT", QByteArray("1"));
    const auto env = Shell::wineEnv();
    EXPECT_EQ(env.at(QStringLiteral("WINEDEBUG")), QString());
    EXPECT_EQ(env.at(QStringLiteral("COMPlus_gcConcurrent")), QStringLiteral("1"));
}

TEST_F(ShellTest, WineCommandWrapsInTheSandboxOrSaysWhyNot)
{
    QDir().mkpath(Paths::logs());
    const QStringList args{QStringLiteral("reg"), QStringLiteral("query"), QStringLiteral("HKCU")};

    Shell::WineCommand plain = Shell::wineCommand(args);
    EXPECT_EQ(plain.exe, Paths::gameWine());
    EXPECT_EQ(plain.args, args);
    EXPECT_FALSE(plain.clean);
    EXPECT_EQ(plain.env, Shell::wineEnv());

    // A profile and a sandbox-exec stand-in make protected mode available.
    const QString tools = services::root() + QStringLiteral("/tools");
    const QString profile = services::root() + QStringLiteral("/wine.sb");
    ASSERT_TRUE(kit::writeFile(profile, "(version 1)\n"));
    ASSERT_TRUE(kit::writeFile(tools + QStringLiteral("/sandbox-exec"), "#!/bin/sh\nexit 0\n", true));
    ScopedEnv profileEnv("CORVELLE_SANDBOX_PROFILE", profile.toUtf8());
    ScopedEnv toolsEnv("CORVELLE_TOOLS_DIR", tools.toUtf8());
    Sandbox::setActive(true);
    Shell::WineCommand boxed = Shell::wineCommand(args, {{"A", "1"}, {"LD_PRELOAD", "x.so"}});
    Sandbox::setActive(false);
    EXPECT_EQ(boxed.exe, tools + QStringLiteral("/sandbox-exec"));
    EXPECT_EQ(boxed.args.mid(0, 2), (QStringList{QStringLiteral("-f"), profile}));
    EXPECT_EQ(boxed.args.mid(boxed.args.size() - args.size() - 1), QStringList{Paths::gameWine()} + args);
    EXPECT_TRUE(boxed.clean);
    EXPECT_EQ(boxed.env.at(QStringLiteral("A")), QStringLiteral("1"));
    EXPECT_EQ(boxed.env.count(QStringLiteral("LD_PRELOAD")), 0u);
    EXPECT_FALSE(QFile::exists(logFile()));

    // The sandbox program is gone: plain Wine, and one log line per call.
    QFile::remove(tools + QStringLiteral("/sandbox-exec"));
    Sandbox::setActive(true);
    Shell::WineCommand fallback = Shell::wineCommand(args);
    EXPECT_EQ(fallback.exe, Paths::gameWine());
    EXPECT_FALSE(fallback.clean);
    std::optional<QString> out;
    const bool ran = kit::await(Shell::wine(args), &out);   // no Wine here: empty output
    Sandbox::setActive(false);
    ASSERT_TRUE(ran);
    EXPECT_EQ(*out, QString());
    const QList<QByteArray> lines = kit::readFile(logFile()).split('\n');
    ASSERT_EQ(lines.size(), 3);
    for (int i = 0; i < 2; ++i)
        EXPECT_TRUE(lines[i].endsWith(" +0000 protected mode: the profile is missing, Wine runs without it")) << lines[i].constData();
}

TEST_F(ShellTest, StopWineSessionWaitsOnlyWhileTheSessionRuns)
{
    // The session's server folder is named after the prefix, which must
    // exist so that parallel tests never share one.
    ASSERT_TRUE(QDir().mkpath(Paths::prefix()));
    const QString socket = Sandbox::sessionDir() + QStringLiteral("/socket");
    QDir().mkpath(Sandbox::sessionDir());
    QFile::remove(socket);
    FakeClock clock;
    Clock::install(&clock);

    // No protected session: back right after the wineserver run, no sleep.
    ASSERT_TRUE(kit::await(Shell::stopWineSession()));
    EXPECT_EQ(clock.pending(), 0);

    // The socket stays: 50 sleeps of 200 ms, then it gives up.
    ASSERT_TRUE(kit::writeFile(socket, {}));
    bool done = false;
    QCoro::connect(Shell::stopWineSession(), &clock, [&] { done = true; });
    ASSERT_TRUE(waitFor([&] { return clock.pending() == 1; }));   // the wineserver run is over
    for (int i = 0; i < 49; ++i)
        clock.advance(std::chrono::milliseconds(200));
    EXPECT_FALSE(done);
    clock.advance(std::chrono::milliseconds(200));
    EXPECT_TRUE(done);

    // The socket goes away during the wait: back at the next pass.
    done = false;
    QCoro::connect(Shell::stopWineSession(), &clock, [&] { done = true; });
    ASSERT_TRUE(waitFor([&] { return clock.pending() == 1; }));
    clock.advance(std::chrono::milliseconds(200));
    QFile::remove(socket);
    clock.advance(std::chrono::milliseconds(200));
    EXPECT_TRUE(done);
    EXPECT_EQ(clock.pending(), 0);
    QDir(Sandbox::sessionDir()).removeRecursively();
}

TEST_F(ShellTest, ProcessQueriesUseTheProcessTable)
{
    kit::FakeProcessTable table;
    table.install();
    const pid_t game = table.add(R"(C:\users\me\AppData\Local\Apps\2.0\x\MTGO.exe)", {}, 1610612736);
    const pid_t second = table.add(R"(C:\windows\MTGO.exe --second)");
    table.add("MTGO.exe without a backslash");

    EXPECT_TRUE(Shell::isRunning(Paths::gameProcess));
    EXPECT_EQ(Shell::pid(Paths::gameProcess), game);
    EXPECT_EQ(Shell::residentGB(game), 1.5);
    EXPECT_FALSE(Shell::isRunning(QStringLiteral("dfsvc\\.exe")));
    EXPECT_EQ(Shell::pid(QStringLiteral("dfsvc\\.exe")), std::nullopt);
    EXPECT_EQ(Shell::pid(QStringLiteral("(unbalanced")), std::nullopt);

    Shell::pkill(Paths::gameProcess);
    const auto kills = table.kills();
    ASSERT_EQ(kills.size(), 2u);
    EXPECT_EQ(kills[0].pid, game);
    EXPECT_EQ(kills[1].pid, second);
    EXPECT_EQ(kills[0].signo, SIGTERM);
    EXPECT_EQ(Shell::residentGB(game), std::nullopt);
    EXPECT_FALSE(Shell::isRunning(Paths::gameProcess));
}

// On a shared machine, or beside another launcher of the same user, a game
// process is this launcher's only when it runs as our user in our prefix.
TEST_F(ShellTest, OnlyOurUsersGameInOurPrefixIsTheGame)
{
    kit::FakeProcessTable table;
    table.install();
    const QByteArray game = R"(C:\users\me\AppData\Local\Apps\2.0\x\MTGO.exe)";
    const QByteArray prefix = QFile::encodeName(Paths::prefix());
    // The prefix reached through a link to it is the same prefix.
    QDir().mkpath(Paths::prefix());
    const QString alias = Paths::support() + QStringLiteral("/prefix-alias");
    ASSERT_TRUE(QFile::link(Paths::prefix(), alias));

    struct Case {
        const char* what;
        std::optional<uid_t> user;   // none: ours
        std::optional<QMap<QByteArray, QByteArray>> environment;   // none: unreadable
        bool ours;
    };
    const uid_t stranger = ::geteuid() + 1;
    const Case cases[] = {
        {"ours, in our prefix", std::nullopt, QMap<QByteArray, QByteArray>{{"WINEPREFIX", prefix}}, true},
        {"ours, our prefix spelled with a trailing slash", std::nullopt, QMap<QByteArray, QByteArray>{{"WINEPREFIX", prefix + '/'}}, true},
        {"ours, our prefix through a link", std::nullopt, QMap<QByteArray, QByteArray>{{"WINEPREFIX", QFile::encodeName(alias)}}, true},
        {"ours, environment unreadable", std::nullopt, std::nullopt, true},
        {"another user's, in our prefix", stranger, QMap<QByteArray, QByteArray>{{"WINEPREFIX", prefix}}, false},
        {"another user's, environment unreadable", stranger, std::nullopt, false},
        {"ours, another prefix", std::nullopt, QMap<QByteArray, QByteArray>{{"WINEPREFIX", prefix + "-other"}}, false},
        {"ours, a prefix inside ours", std::nullopt, QMap<QByteArray, QByteArray>{{"WINEPREFIX", prefix + "/drive_c"}}, false},
        {"ours, Wine's default prefix", std::nullopt, QMap<QByteArray, QByteArray>{{"HOME", "/home/me"}}, false},
        {"ours, an empty prefix", std::nullopt, QMap<QByteArray, QByteArray>{{"WINEPREFIX", ""}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const pid_t pid = table.add(game);
        if (c.user)
            table.setUser(pid, *c.user);
        if (c.environment)
            table.setEnvironment(pid, *c.environment);
        EXPECT_EQ(Shell::isRunning(Paths::gameProcess), c.ours);
        EXPECT_EQ(Shell::pid(Paths::gameProcess), c.ours ? std::optional<pid_t>(pid) : std::nullopt);
        EXPECT_EQ(Shell::isOurs(pid), c.ours);
        Shell::pkill(Paths::gameProcess);
        EXPECT_EQ(table.kills().size(), c.ours ? 1u : 0u);
        table.clearKills();
        table.remove(pid);
    }

    // Among several, ours is found and ended, and only ours, whatever comes
    // first in the table.
    const pid_t other = table.add(game);
    table.setUser(other, stranger);
    const pid_t otherPrefix = table.add(game);
    table.setEnvironment(otherPrefix, {{"WINEPREFIX", "/home/someone/.wine"}});
    const pid_t mine = table.add(game);
    table.setEnvironment(mine, {{"WINEPREFIX", prefix}});
    const pid_t service = table.add(R"(C:\windows\Microsoft.NET\Framework64\v4.0.30319\dfsvc.exe)");
    table.setEnvironment(service, {{"WINEPREFIX", prefix + "-other"}});
    EXPECT_EQ(Shell::pid(Paths::gameProcess), mine);
    EXPECT_FALSE(Shell::isRunning(QStringLiteral(R"(\\dfsvc\.exe)")));
    Shell::pkill(QStringLiteral(R"(\\MTGO\.exe|\\dfsvc\.exe)"));
    const auto kills = table.kills();
    ASSERT_EQ(kills.size(), 1u);
    EXPECT_EQ(kills[0].pid, mine);
}

TEST_F(ShellTest, AdministratorRunIsAnArgumentVectorThroughPkexec)
{
    const QString tools = root() + QStringLiteral("/tools");
    QDir().mkpath(tools);
    ScopedEnv toolsDir("CORVELLE_TOOLS_DIR", tools.toLocal8Bit());
    const QString pkexec = recordingTool(tools, QStringLiteral("pkexec"), 0);

    std::optional<bool> ok;
    const QStringList argv{QStringLiteral("/usr/sbin/softwareupdate"), QStringLiteral("--install-rosetta"),
                           QStringLiteral("a \"quoted\" $(word); rm -rf ~")};
    ASSERT_TRUE(kit::await(Shell::runAdmin(argv), &ok));
    EXPECT_TRUE(*ok);
    EXPECT_EQ(kit::readFile(pkexec + QStringLiteral(".args")),
              QByteArray("/usr/sbin/softwareupdate\n--install-rosetta\na \"quoted\" $(word); rm -rf ~\n--\n"));

    // The fixed command line form: words at blanks, nothing more.
    QFile::remove(pkexec + QStringLiteral(".args"));
    ASSERT_TRUE(kit::await(Shell::runAdmin(QStringLiteral("/usr/sbin/softwareupdate  --install-rosetta --agree-to-license")), &ok));
    EXPECT_TRUE(*ok);
    EXPECT_EQ(kit::readFile(pkexec + QStringLiteral(".args")),
              QByteArray("/usr/sbin/softwareupdate\n--install-rosetta\n--agree-to-license\n--\n"));

    // Refused or cancelled (pkexec: 126), failed, or no pkexec at all: false.
    for (int status : {126, 127, 1}) {
        recordingTool(tools, QStringLiteral("pkexec"), status, "execution error-free text");
        ASSERT_TRUE(kit::await(Shell::runAdmin(argv), &ok));
        EXPECT_FALSE(*ok) << status;
    }
    QFile::remove(pkexec);
    ASSERT_TRUE(kit::await(Shell::runAdmin(argv), &ok));
    EXPECT_FALSE(*ok);
    ASSERT_TRUE(kit::await(Shell::runAdmin(QStringList{}), &ok));
    EXPECT_FALSE(*ok);
}

TEST_F(ShellTest, TailReadsTheLastLinesCleaned)
{
    const QString path = root() + QStringLiteral("/install.log");
    EXPECT_TRUE(Shell::tail(path, 5).isEmpty());   // missing

    kit::writeFile(path, "  % Total    % Received % Xferd  Average Speed\r  Dload  Upload\r 10  100\r 50  100\r"
                         "\x1b[1;36m[step]\x1b[0m unpack\n\tindented\nmvk-noise\n\nend\n");
    EXPECT_EQ(Shell::tail(path, 10), (QStringList{" 10  100", " 50  100", "[step] unpack", "end"}));
    EXPECT_EQ(Shell::tail(path, 2), (QStringList{"[step] unpack", "end"}));
    EXPECT_TRUE(Shell::tail(path, 0).isEmpty());
    EXPECT_TRUE(Shell::tail(path, -3).isEmpty());

    // Only the last 8192 bytes count.
    QByteArray big;
    for (int i = 0; i < 2000; ++i)
        big += QByteArray::number(10000 + i) + "\n";   // 6 bytes a line, 12000 bytes
    big += QByteArray(8000, 'x');   // one long last line
    kit::writeFile(path, big);
    // 20000 bytes: the read starts at byte 11808, the start of line 1968.
    const QStringList lines = Shell::tail(path, 1000);
    ASSERT_EQ(lines.size(), 33);   // 192 bytes of 6-byte lines, then the long one
    EXPECT_EQ(lines.first(), QStringLiteral("11968"));
    EXPECT_EQ(lines.last(), QString(8000, QLatin1Char('x')));
    // A start inside a line keeps that line's end.
    big.append('y');
    kit::writeFile(path, big);
    EXPECT_EQ(Shell::tail(path, 1000).first(), QStringLiteral("1968"));

    // Invalid bytes are replaced, not dropped.
    kit::writeFile(path, "ok \xff line\n");
    EXPECT_EQ(Shell::tail(path, 1), QStringList{QStringLiteral("ok \uFFFD line")});

    // A link planted in place of a log is not followed.
    QFile::remove(path);
    QFile::link(QStringLiteral("/etc/passwd"), path);
    EXPECT_TRUE(Shell::tail(path, 5).isEmpty());
}

TEST_F(ShellTest, LauncherLogLinesAreUtcAndAppended)
{
    FakeClock clock(QDateTime(QDate(2027, 1, 15), QTime(8, 0, 5), Qt::UTC));
    Clock::install(&clock);

    Shell::log(QStringLiteral("before the folder exists"));
    EXPECT_FALSE(QDir(Paths::logs()).exists());

    QDir().mkpath(Paths::logs());
    Shell::log(QStringLiteral("phase → ready"));
    clock.advance(std::chrono::hours(30));
    Shell::log(QStringLiteral("two\nlines"));
    EXPECT_EQ(kit::readFile(logFile()), QByteArray("2027-01-15 08:00:05 +0000 phase → ready\n"
                                                   "2027-01-16 14:00:05 +0000 two\nlines\n"));
    EXPECT_TRUE(QDir(Paths::logs()).entryList(QDir::Files | QDir::Hidden).size() == 1);
}

TEST_F(ShellTest, LauncherLogIsNeverWrittenThroughALink)
{
    // Whatever is planted at the log's name (a symbolic link to a file, one
    // to nothing, a second name of another file), its target stays as it
    // was and the line goes to a fresh log of ours.
    enum class Plant { symbolic, dangling, hard };
    const Plant plants[] = {Plant::symbolic, Plant::dangling, Plant::hard};
    QDir().mkpath(Paths::logs());
    // Not open to others even under the widest umask.
    const mode_t umask = ::umask(0);
    const QString target = root() + QStringLiteral("/elsewhere");
    for (const Plant plant : plants) {
        SCOPED_TRACE(static_cast<int>(plant));
        QFile::remove(logFile());
        QFile::remove(target);
        if (plant != Plant::dangling)
            kit::writeFile(target, "precious\n");
        const QByteArray from = QFile::encodeName(target);
        const QByteArray at = QFile::encodeName(logFile());
        ASSERT_EQ(plant == Plant::hard ? ::link(from.constData(), at.constData())
                                       : ::symlink(from.constData(), at.constData()),
                  0);

        Shell::log(QStringLiteral("a line of ours"));

        if (plant == Plant::dangling)
            EXPECT_FALSE(QFileInfo::exists(target));
        else
            EXPECT_EQ(kit::readFile(target), QByteArray("precious\n"));
        struct stat st {};
        ASSERT_EQ(::lstat(at.constData(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_nlink, 1u);
        EXPECT_EQ(st.st_mode & (S_IWGRP | S_IWOTH), 0u);
        EXPECT_TRUE(kit::readFile(logFile()).endsWith(" +0000 a line of ours\n"));
        EXPECT_EQ(kit::readFile(logFile()).count('\n'), 1);

        // The fresh log is then simply appended to.
        Shell::log(QStringLiteral("another"));
        EXPECT_EQ(kit::readFile(logFile()).count('\n'), 2);
    }
    ::umask(umask);
    QFile::remove(target);
}

TEST_F(ShellTest, LauncherLogFromManyThreadsLosesNoLine)
{
    QDir().mkpath(Paths::logs());
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 200; ++i)
                Shell::log(QStringLiteral("thread %1 line %2 %3").arg(t).arg(i).arg(QString(100, QLatin1Char('.'))));
        });
    for (auto& th : threads)
        th.join();
    const QList<QByteArray> lines = kit::readFile(logFile()).split('\n');
    ASSERT_EQ(lines.size(), 1601);   // the last one is empty
    for (int i = 0; i < 1600; ++i)
        EXPECT_TRUE(lines[i].contains(" +0000 thread ") && lines[i].endsWith(QByteArray(100, '.'))) << i;
    EXPECT_EQ(QDir(Paths::logs()).entryList(QDir::Files | QDir::Hidden).size(), 1);
}

TEST_F(ShellTest, RosettaQuestion)
{
    {
        ScopedEnv r("CORVELLE_ROSETTA", QByteArray("0"));
        EXPECT_FALSE(Shell::hasRosetta());
    }
    {
        ScopedEnv r("CORVELLE_ROSETTA", QByteArray("1"));
        EXPECT_TRUE(Shell::hasRosetta());
    }
    // This launcher runs as x86_64 code itself.
    EXPECT_TRUE(Shell::hasRosetta());
}
