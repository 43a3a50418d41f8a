// The game start through ClickOnce: the start's environment on each engine
// and with detailed logging, the confirmation tool with its progress
// mirroring (a table of progress file contents), the pending-update test
// against manifests in a store and a loopback server that is down, silent,
// slow or answers an error page, and the outside update's waits.

#include "tests/launch/LaunchFixture.h"

#include "Clock.h"
#include "Engine/ClientStore.h"
#include "Engine/Engine.h"
#include "Paths.h"
#include "tests/kit/FakeProcessTable.h"
#include "tests/kit/HttpTestServer.h"
#include "tests/kit/Kit.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QTemporaryDir>

#include <cmath>
#include <sys/stat.h>
#include <unistd.h>

using namespace apptest;
using namespace launchtest;

namespace {

// The tests search for this text as raw bytes, closing quote included. The quote ends the version,
// so 3.4.117.1234 does not match a manifest holding 3.4.117.12345. kOlder shares everything up to
// the version's opening quote, which makes it the same application in another version.
const QByteArray kWanted = "name=\"MTGO.application\" version=\"3.4.117.1234\"";
const QByteArray kOlder = "name=\"MTGO.application\" version=\"3.4.116.7\"";

// The identity goes in byte for byte, so a search for kWanted or kOlder finds it in the result.
// Text without an MTGO identity can be passed to make another application's manifest.
QByteArray manifestWith(const QByteArray& identity)
{
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<asmv1:assembly>\n  <assemblyIdentity " + identity +
           " publicKeyToken=\"0000000000000000\" language=\"neutral\" processorArchitecture=\"msil\" />\n</asmv1:assembly>\n";
}

// Sets status and body and leaves the other fields at their defaults; a test that needs a slow or
// endless answer changes the returned copy before routing it.
kit::Response answer(int status, const QByteArray& body)
{
    kit::Response r;
    r.status = status;
    r.body = body;
    return r;
}

// Awaits the task and notes its end.
QCoro::Task<> noteEnd(QCoro::Task<> task, bool* done)
{
    co_await task;
    *done = true;
}

// Adds ClickOnce's store and the recorded rundll32 call to the launch fixture. Tests fill the
// store with install() and, after a start, wait with waitForCall() before they look at rundll32(),
// because the launch goes on in the background.
class ClickOnce : public LaunchTest {
protected:
    QString store() const { return Paths::apps20(prefix()); }
    // The path is relative to the store, for example "AB/manifests/m.manifest". The store's place
    // is worked out from the prefix on each call, so this also works after a test has deleted the
    // prefix.
    void install(const QString& relative, const QByteArray& content) const
    {
        kit::writeFile(store() + QLatin1Char('/') + relative, content);
    }
    // Gives the first recorded call whose first argument ends in rundll32.exe, or an empty call
    // when there is none. An empty result would fail the comparisons on arguments confusingly, so
    // wait for the call first.
    kit::FakeWineCall rundll32() const
    {
        for (const kit::FakeWineCall& call : calls()) {
            if (call.args.value(0).endsWith(QLatin1String("rundll32.exe")))
                return call;
        }
        return {};
    }
    // Compares the start of each recorded command line, so "rundll32.exe" matches whatever
    // arguments follow. The list is fetched again on each try, and the caller must check the
    // result, since running out of time is not a failure here.
    bool waitForCall(const QString& start, int ms = 60000) const
    {
        return kit::waitUntil(
            [&] {
                const QStringList all = wineCalls();
                return std::any_of(all.begin(), all.end(), [&](const QString& c) { return c.startsWith(start); });
            },
            ms);
    }
};

} // namespace

TEST_F(ClickOnce, StartOnRosettaCarriesTheDockNameVariables)
{
    // The dock name needs both the rosetta engine and the library file: taking away the file, or
    // using arm64 with the file in place, must leave both variables out.
    const struct {
        const char* name;
        WineEngine engine;
        bool library;
        bool dockName;
    } cases[] = {
        {"rosetta", WineEngine::rosetta, true, true},
        {"rosetta without the library", WineEngine::rosetta, false, false},
        {"arm64", WineEngine::arm64, true, false},
    };
    Settings::shared().setAutoConfirmInstall(false);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        playable(c.engine);
        const QString library = resources() + QStringLiteral("/libpennant.so");
        // Read before the file may be removed, because the end of the loop body writes these bytes
        // back for the next case.
        const QByteArray bytes = kit::readFile(library);
        if (!c.library)
            QFile::remove(library);
        Engine::shared().startGame();
        ASSERT_TRUE(waitForCall(QStringLiteral("rundll32.exe")));
        const kit::FakeWineCall call = rundll32();
        // Compares the whole list, so an extra, missing or reordered argument fails too. The
        // manifest address has to be an argument of its own after the DLL entry point.
        EXPECT_EQ(call.args, (QStringList{QStringLiteral("C:\\windows\\system32\\rundll32.exe"),
                                          QStringLiteral("dfshim.dll,ShOpenVerbApplication"), kManifestURL}));
        EXPECT_EQ(call.env.value(QStringLiteral("WINEPREFIX")), Paths::prefix());
        // The two variables go together: the preloaded library and the name it is to show are
        // either both set or both absent.
        EXPECT_EQ(call.env.contains(QStringLiteral("LD_PRELOAD")), c.dockName);
        EXPECT_EQ(call.env.contains(QStringLiteral("MTGO_DOCK_NAME")), c.dockName);
        if (c.dockName) {
            EXPECT_EQ(call.env.value(QStringLiteral("LD_PRELOAD")), library);
            EXPECT_EQ(call.env.value(QStringLiteral("MTGO_DOCK_NAME")), QStringLiteral("Magic: The Gathering Online"));
        }
        // Checked in every case, including the one with the dock name on: here the library goes in
        // through LD_PRELOAD, and the macOS variable must not appear beside it.
        EXPECT_FALSE(call.env.contains(QStringLiteral("DYLD_INSERT_LIBRARIES")));
        // "-all" turns Wine's debug channels off; the detailed logging test expects a list of
        // channels in the same variable.
        EXPECT_EQ(call.env.value(QStringLiteral("WINEDEBUG")), QStringLiteral("-all"));
        kit::writeFile(library, bytes);
    }
}

TEST_F(ClickOnce, DetailedLoggingStartsAFreshTraceAndLeavesTheGameLogAlone)
{
    playable();
    Settings::shared().setAutoConfirmInstall(false);
    Settings::shared().setDetailedLogs(true);
    const QString trace = Paths::logs() + QStringLiteral("/wine-trace.log");
    const QString game = Paths::logs() + QStringLiteral("/mtgo.log");
    // Both logs start with old text, so the test can tell a replaced file from one that was
    // appended to or left alone.
    kit::writeFile(trace, "an old trace\n");
    kit::writeFile(game, "earlier sessions\n");
    // Any Wine command containing "dfshim" writes this line to standard error, which gives the
    // start some trace output to catch.
    script({{QStringLiteral("rules"), QJsonArray{QJsonObject{{QStringLiteral("contains"), QStringLiteral("dfshim")},
                                                             {QStringLiteral("stderr"), QStringLiteral("trace line\n")}}}}});
    Engine::shared().startGame();
    ASSERT_TRUE(waitForCall(QStringLiteral("rundll32.exe")));
    EXPECT_EQ(rundll32().env.value(QStringLiteral("WINEDEBUG")), QStringLiteral("warn+all,+macdrv,+display,+event"));
    // Full equality shows that the old trace is gone as well as that the new line arrived. It is
    // polled because the call can be recorded before its error output reaches the file.
    EXPECT_TRUE(kit::waitUntil([&] { return kit::readFile(trace) == "trace line\n"; }, 60000)) << kit::readFile(trace).constData();
    EXPECT_EQ(kit::readFile(game), "earlier sessions\n");
    EXPECT_TRUE(logMessages().contains(QStringLiteral("detailed logging on: warn+all,+macdrv,+display,+event")));
}

TEST_F(ClickOnce, ProgressFileContents)
{
    // The parser takes finite decimal numbers with white space around them and refuses the rest,
    // including 1e309, which is too large for a double. It does not limit the range: 150 and -5
    // come back as they are, and the mirroring test below expects the limiting to happen later.
    const struct {
        const char* content;
        std::optional<double> percent;
    } cases[] = {
        {"42.7", 42.7},
        {"  42.7\r\n", 42.7},
        {"0", 0},
        {"100", 100},
        {"150", 150},
        {"-5", -5},
        {"1e2", 100},
        {"nan", std::nullopt},
        {"inf", std::nullopt},
        {"-inf", std::nullopt},
        {"1e309", std::nullopt},
        {"0x10", std::nullopt},
        {"42%", std::nullopt},
        {"forty", std::nullopt},
        {"4 2", std::nullopt},
        {"", std::nullopt},
        {" \n ", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Engine::progressPercent(c.content), c.percent) << '"' << c.content << '"';
}

TEST_F(ClickOnce, ProgressIsMirroredWhileTheToolRunsAndTheLaunchLasts)
{
    playable();
    // Time moves only through advance(), so the poll reads the file when the test says so. The
    // clock lives on this stack frame and has to be uninstalled before the test returns.
    FakeClock clock;
    Clock::install(&clock);
    Engine& engine = Engine::shared();
    // The poll reads the file during the launching phase; the end of this test changes the phase
    // to show that reading stops.
    engine.setPhase(Phase::Kind::launching);
    const QString release = root() + QStringLiteral("/release-autoinstall");
    // The tool keeps running until the release file exists, which holds the poll open for all the
    // steps below. The blank line and the CRLF endings in its output test how the log line is put
    // together.
    script({{QStringLiteral("autoInstall"), QJsonObject{{QStringLiteral("progress"), QJsonArray{}},
                                                       {QStringLiteral("waitFor"), release},
                                                       {QStringLiteral("stdout"), QStringLiteral("clicked Install\r\n\r\nMTGO is running\r\n")}}}});
    const QString file = toolsFolder() + QStringLiteral("/progress.txt");
    kit::writeFile(toolsFolder() + QStringLiteral("/progress.txt"), "99");   // from an earlier run: deleted first
    // A value left from before, which must be cleared when the tool starts, just like the old
    // file.
    engine.setClientProgress(0.5);
    // Not awaited: the coroutine runs on in the event loop while the test writes progress files
    // and moves the clock.
    engine.runAutoInstall();
    // The tool runs (built first) and the poll sleeps on the clock.
    ASSERT_TRUE(kit::spinUntil([&] {
        // Both conditions are needed. Advancing before the poll sleeps on the clock would wake
        // nobody, and the first progress value would be missed.
        return wineCalls().contains(QStringLiteral("AutoInstall.exe 900")) && clock.pending() > 0;
    })) << wineCalls().join('\n').toStdString();
    EXPECT_FALSE(QFileInfo::exists(file));
    EXPECT_EQ(engine.clientProgress(), std::nullopt);

    // Readable values are limited to 0..100 and divided by 100, so 150 gives 1.0 and -5 gives 0.0.
    // The text drops the fraction instead of rounding: 7.99 shows as 7%. Unreadable content
    // changes neither the value nor the text.
    const struct {
        const char* content;
        std::optional<double> progress;   // none: as before
        const char* step;
    } steps[] = {
        {"42.7", 0.427, "Downloading MTGO… 42%"},
        {"nan", std::nullopt, "Downloading MTGO… 42%"},
        {"150", 1.0, "Downloading MTGO… 100%"},
        {"1e309", std::nullopt, "Downloading MTGO… 100%"},
        {"-5", 0.0, "Downloading MTGO… 0%"},
        {"some text", std::nullopt, "Downloading MTGO… 0%"},
        {"", std::nullopt, "Downloading MTGO… 0%"},
        {"7.99", 0.0799, "Downloading MTGO… 7%"},
    };
    std::optional<double> expected;
    for (const auto& s : steps) {
        SCOPED_TRACE(s.content);
        kit::writeFile(file, s.content);
        clock.advance(std::chrono::milliseconds(400));
        // A row without a value keeps the expectation of the row before. The first row has one, so
        // the dereference below is valid.
        if (s.progress)
            expected = s.progress;
        ASSERT_TRUE(engine.clientProgress().has_value());
        EXPECT_NEAR(*engine.clientProgress(), *expected, 1e-9);
        EXPECT_EQ(engine.stepText(), QString::fromUtf8(s.step));
    }
    // A file written while the game already runs is not read.
    engine.setPhase(Phase::Kind::running);
    kit::writeFile(file, "55");
    clock.advance(std::chrono::milliseconds(400));
    // The last value stays: the change of phase stops the reading but does not clear the progress.
    // That happens when the tool ends.
    EXPECT_NEAR(*engine.clientProgress(), 0.0799, 1e-9);
    EXPECT_EQ(engine.stepText(), QStringLiteral("Downloading MTGO… 7%"));

    // The tool ends: the progress goes, its output is one log line.
    kit::writeFile(release, "");
    ASSERT_TRUE(kit::spinUntil([&] {
        // The output's lines are joined with "; ", with carriage returns and the blank line
        // dropped.
        return logMessages().contains(QStringLiteral("clicked Install; MTGO is running"));
    })) << logMessages().join('\n').toStdString();
    EXPECT_EQ(engine.clientProgress(), std::nullopt);
    // The poll's sleep is woken by the cancel and ends on a later turn of
    // the event loop than the log line: it ends without the clock moving.
    EXPECT_TRUE(kit::spinUntil([&] { return clock.pending() == 0; })) << clock.pending();
    // Must come before the local clock is destroyed, or later code would use a dangling pointer.
    Clock::install(nullptr);
}

TEST_F(ClickOnce, ToolWithoutOutputOrBuildLogsAsItShould)
{
    playable();
    Engine& engine = Engine::shared();
    // Empty output: an empty log line.
    script({{QStringLiteral("autoInstall"), QJsonObject{{QStringLiteral("stdout"), QString()}}}});
    ASSERT_TRUE(run(engine.runAutoInstall()));
    // Exactly one empty entry: a tool without output still leaves its log line, and it leaves no
    // second one.
    EXPECT_EQ(logMessages().count(QString()), 1) << logMessages().join('\n').toStdString();

    // Not buildable: no tool run, no progress.
    QFile::remove(logFile());
    // Without the built program the engine has to compile it again, and the rule below makes that
    // compile command fail.
    QFile::remove(toolsFolder() + QStringLiteral("/AutoInstall.exe"));
    // The first half already ran the tool; its recorded call would otherwise fail the check that
    // the tool was not started.
    clearCalls();
    script({{QStringLiteral("rules"), QJsonArray{QJsonObject{{QStringLiteral("contains"), QStringLiteral("AutoInstall.cs")},
                                                             {QStringLiteral("exit"), 1}}}}});
    ASSERT_TRUE(run(engine.runAutoInstall()));
    EXPECT_FALSE(wineCalls().contains(QStringLiteral("AutoInstall.exe 900")));
    // Compares the complete log, which works because the log file was removed after the first
    // half.
    EXPECT_EQ(logMessages(), QStringList{QStringLiteral("AutoInstall: helper could not be built")});
}

TEST_F(ClickOnce, PendingUpdateAgainstTheStore)
{
    // Holds the offered version outside the store, both as a plain file and inside a manifests
    // folder, so that following either kind of link would find it and change the answer.
    QTemporaryDir outside;
    kit::writeFile(outside.path() + QStringLiteral("/wanted.manifest"), manifestWith(kWanted));
    kit::writeFile(outside.path() + QStringLiteral("/manifests/wanted.manifest"), manifestWith(kWanted));
    QByteArray big = manifestWith(kWanted);
    // Pads the file with spaces to exactly 4,000,000 bytes, the smallest size that is refused. It
    // does contain the offered version, so reading it would turn the expected true into false.
    big.append(QByteArray(4'000'000 - big.size(), ' '));

    // An update is pending when the store holds some version of MTGO but not the offered one. If
    // nothing of MTGO is installed, or the offered text has no identity, the answer is false:
    // there is nothing to update or nothing to compare.
    const struct {
        const char* name;
        std::function<void()> setUp;
        QByteArray offered;
        bool pending;
    } cases[] = {
        {"offered version installed beside an older one",
         [&] {
             install(QStringLiteral("AB/manifests/mtgo..tion_a.manifest"), manifestWith(kOlder));
             // Lies one folder deeper than the older version, so the walk has to go down to
             // different depths and must not stop at the first MTGO manifest.
             install(QStringLiteral("CD/EF/manifests/mtgo..tion_b.manifest"), manifestWith(kWanted));
         },
         manifestWith(kWanted), false},
        {"only an older version", [&] { install(QStringLiteral("AB/manifests/m.manifest"), manifestWith(kOlder)); },
         manifestWith(kWanted), true},
        {"only other applications",
         [&] { install(QStringLiteral("AB/manifests/m.manifest"), manifestWith("name=\"Other.application\" version=\"1.0\"")); },
         manifestWith(kWanted), false},
        {"no store", [] {}, manifestWith(kWanted), false},
        {"the manifest has no version identity", [&] { install(QStringLiteral("AB/manifests/m.manifest"), manifestWith(kOlder)); },
         "<html>Service unavailable</html>", false},
        {"a shorter version is another version",
         [&] { install(QStringLiteral("AB/manifests/m.manifest"), manifestWith("name=\"MTGO.application\" version=\"3.4.117.12345\"")); },
         manifestWith(kWanted), true},
        {"a file outside a manifests folder does not count",
         [&] {
             install(QStringLiteral("AB/manifests/m.manifest"), manifestWith(kOlder));
             // Has the offered identity and the right extension, but its folder is not named
             // "manifests".
             install(QStringLiteral("AB/other/m.manifest"), manifestWith(kWanted));
         },
         manifestWith(kWanted), true},
        {"a manifest of 4,000,000 bytes is not read",
         [&] {
             install(QStringLiteral("AB/manifests/m.manifest"), manifestWith(kOlder));
             install(QStringLiteral("CD/manifests/big.manifest"), big);
         },
         manifestWith(kWanted), true},
        {"links are not followed",
         [&] {
             install(QStringLiteral("AB/manifests/m.manifest"), manifestWith(kOlder));
             QFile::link(outside.path() + QStringLiteral("/wanted.manifest"), store() + QStringLiteral("/AB/manifests/link.manifest"));
             // A linked folder with its own manifests folder inside; walking into it would find
             // the offered version.
             QFile::link(outside.path(), store() + QStringLiteral("/linked-folder"));
         },
         manifestWith(kWanted), true},
        {"a pipe is never opened",
         [&] {
             // Opening a pipe for reading blocks until a writer comes, so a walk that opened the
             // one made below would hang here.
             install(QStringLiteral("AB/manifests/m.manifest"), manifestWith(kOlder));
             ::mkfifo(QFile::encodeName(store() + QStringLiteral("/AB/manifests/pipe.manifest")).constData(), 0600);
         },
         manifestWith(kWanted), true},
        {"invalid bytes around the identity",
         [&] { install(QStringLiteral("AB/manifests/m.manifest"), "\xff\xfe" + kWanted + "\x80\xc3"); }, manifestWith(kWanted), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts without a store, so nothing installed by the case before can decide the
        // answer.
        QDir(prefix()).removeRecursively();
        c.setUp();
        EXPECT_EQ(Engine::clientUpdatePending(QString::fromUtf8(c.offered), prefix()), c.pending);
    }
}

TEST_F(ClickOnce, StoreWalkReadsEachManifestOnceAndNothingElse)
{
    install(QStringLiteral("AB/manifests/a.manifest"), manifestWith(kOlder));
    install(QStringLiteral("AB/manifests/b.manifest"), manifestWith("name=\"Other.application\" version=\"1\""));
    install(QStringLiteral("AB/mtgo..tion_1/MTGO.exe"), QByteArray(100000, 'x'));
    // Holds the wanted identity outside a manifests folder; reading it would set wantedInstalled
    // and raise the file count.
    install(QStringLiteral("AB/mtgo..tion_1/manifest.txt"), manifestWith(kWanted));
    // The folder has to exist before the hard link below can be made in it.
    QDir().mkpath(store() + QStringLiteral("/CD/manifests"));
    // The same file under a second name.
    ASSERT_EQ(::link(QFile::encodeName(store() + QStringLiteral("/AB/manifests/a.manifest")).constData(),
                     QFile::encodeName(store() + QStringLiteral("/CD/manifests/a-again.manifest")).constData()),
              0);
    // Root can read files whatever their mode, so as root the locked manifest would be read and
    // found. For other users it must be skipped without making the whole store count as
    // unreadable.
    if (::geteuid() != 0) {
        install(QStringLiteral("EF/manifests/locked.manifest"), manifestWith(kWanted));
        ::chmod(QFile::encodeName(store() + QStringLiteral("/EF/manifests/locked.manifest")).constData(), 0);
    }
    // The second argument recognises any version of MTGO and the third the exact one wanted, which
    // is why an older manifest sets anyInstalled but not wantedInstalled.
    const clientstore::ManifestScan scan =
        clientstore::scanManifests(store(), "name=\"MTGO.application\" version=\"", kWanted);
    EXPECT_TRUE(scan.storeReadable);
    EXPECT_TRUE(scan.anyInstalled);
    EXPECT_FALSE(scan.wantedInstalled);
    EXPECT_EQ(scan.filesRead, 2);   // a.manifest once, b.manifest
    EXPECT_FALSE(clientstore::scanManifests(root() + QStringLiteral("/missing"), "x", "y").storeReadable);
}

TEST_F(ClickOnce, PendingUpdateFromTheServer)
{
    install(QStringLiteral("AB/manifests/m.manifest"), manifestWith(kOlder));
    kit::HttpTestServer server;
    const QByteArray path = "/patch/mtg/live/client/MTGO.application";
    setManifestURL(server.url(QString::fromLatin1(path)));
    Engine::shared();
    // Runs the form that fetches the manifest itself. An empty optional equals neither true nor
    // false, so a check that gives no result fails either expectation.
    const auto pending = [&]() -> std::optional<bool> { return result(Engine::clientUpdatePending(prefix())); };

    server.route(path, answer(200, manifestWith(kWanted)));
    EXPECT_EQ(pending(), true);
    // One check makes one request; the next line shows that it is a GET, not a HEAD followed by a
    // GET.
    ASSERT_EQ(server.count(path), 1);
    EXPECT_EQ(server.requests().first().method, "GET");

    server.route(path, answer(500, "<html><body>Internal error: " + kWanted + "</body></html>"));
    EXPECT_EQ(pending(), true) << "the status is not looked at";
    // No identity in the body, so the answer is false although an older version is installed.
    server.route(path, answer(503, "<html><body>Down for maintenance</body></html>"));
    EXPECT_EQ(pending(), false);

    // Silent: the exchange is given up after 8 seconds.
    server.route(path, kit::Response::hanging());
    EXPECT_EQ(pending(), false);
    // Dripping: the whole exchange still ends after 8 seconds.
    kit::Response slow = answer(200, manifestWith(kWanted) + QByteArray(400, ' '));
    // At 20 bytes a second the 400 spaces alone take 20 seconds, and the steady trickle would keep
    // an idle timer from firing. After 8 seconds about 160 bytes are through, already past the
    // identity, so false also shows that a partial body is not used.
    slow.bytesPerSecond = 20;
    server.route(path, slow);
    EXPECT_EQ(pending(), false);

    // Far more than a manifest, without a length: nothing is taken, and
    // the answer is cut off as soon as it passes the cap, not after it has
    // been taken in whole (what the server got out is the cap plus what the
    // connection's buffers hold).
    kit::Response endless = answer(200, manifestWith(kWanted));
    // Chunked encoding announces no length, so the client has to count the bytes as they arrive to
    // notice that there are too many.
    endless.chunked = true;
    endless.endless = true;
    server.route(path, endless);
    server.clearRequests();
    EXPECT_EQ(pending(), false);
    // 32 << 20 is 33,554,432 bytes; the margin above the cap leaves room for data already sitting
    // in socket buffers.
    EXPECT_LT(server.bodyBytesSent(path), 32LL << 20);

    // Down.
    const QString url = server.url(QString::fromLatin1(path));
    server.stop();
    EXPECT_EQ(pending(), false);

    // Not an address to fetch.
    for (const char* bad : {"", "not an address", "file:///etc/passwd", "https://"}) {
        // Covers an empty address, plain text, a scheme other than HTTP and an address without a
        // host; each must give false like a server that is down.
        setManifestURL(QString::fromLatin1(bad));
        EXPECT_EQ(pending(), false) << bad;
    }
    setManifestURL(url);
}

TEST_F(ClickOnce, OutsideUpdateWaitsForTheGameOrGivesUp)
{
    playable();
    Settings::shared().setAutoConfirmInstall(false);
    FakeClock clock;
    Clock::install(&clock);
    // With both the clock and the process table replaced, the test decides when the game appears
    // and how long the wait seems to take.
    kit::FakeProcessTable table;
    table.install();
    Engine& engine = Engine::shared();
    const QString took = QStringLiteral("protected mode: update step took ");

    // The game appears after 3 seconds: it is ended at once.
    bool done = false;
    // The returned task is dropped and runs on; done has to outlive it, so each round below waits
    // for done before it reuses the flag.
    noteEnd(engine.updateClientOutside(), &done);
    ASSERT_TRUE(waitForCall(QStringLiteral("rundll32.exe")));
    EXPECT_EQ(engine.stepText(), QStringLiteral("Checking for MTGO updates…"));
    // Two seconds pass with no process, then the service and the game appear, and one more second
    // lets the wait see them: 3 seconds in the log.
    clock.advance(std::chrono::seconds(2));
    table.add("C:\\windows\\Microsoft.NET\\Framework64\\v4.0.30319\\dfsvc.exe");
    const pid_t game = table.add("C:\\users\\me\\AppData\\Local\\Apps\\2.0\\X\\mtgo..tion_1\\MTGO.exe");
    clock.advance(std::chrono::seconds(1));
    ASSERT_TRUE(kit::spinUntil([&] { return done; }));
    const auto kills = table.kills();
    EXPECT_TRUE(std::any_of(kills.begin(), kills.end(), [&](const auto& k) { return k.pid == game; }));
    const QStringList log = logMessages();
    EXPECT_TRUE(log.contains(QStringLiteral("protected mode: MTGO has an update, installing it outside the profile first")));
    EXPECT_TRUE(log.contains(took + QStringLiteral("3 s"))) << log.join('\n').toStdString();
    const QList<kit::FakeWineCall> all = calls();
    // "wineserver -k" ends what still runs in the prefix, so the update step leaves no Wine
    // processes behind.
    EXPECT_TRUE(std::any_of(all.begin(), all.end(), [](const kit::FakeWineCall& c) {
        return c.program == QLatin1String("wineserver") && c.args == QStringList{QStringLiteral("-k")};
    }));

    // No ClickOnce service: given up after a minute.
    table.clearKills();
    // Empties the table, so the second round finds neither the service nor the game from the
    // first.
    for (const auto& p : table.processes())
        table.remove(p.pid);
    done = false;
    noteEnd(engine.updateClientOutside(), &done);
    // Seconds pass while the wait sleeps; it gives up on its own.
    for (int s = 0; s < 70 && clock.pending() > 0; ++s)
        clock.advance(std::chrono::seconds(1));
    ASSERT_TRUE(kit::spinUntil([&] { return done; }));
    // The clock moves in whole seconds, so the wait ends on the first one past the minute, 61.
    EXPECT_TRUE(logMessages().contains(took + QStringLiteral("61 s"))) << logMessages().join('\n').toStdString();

    // A stopped launch cuts the wait short.
    QPointer<CancelToken> stop = new CancelToken();
    done = false;
    noteEnd(engine.updateClientOutside(stop), &done);
    // The clock is not moved after this, so the wait can end only through the token, and the log
    // shows 0 seconds.
    stop->cancel();
    ASSERT_TRUE(kit::spinUntil([&] { return done; }));
    EXPECT_TRUE(logMessages().contains(took + QStringLiteral("0 s")));
    // Deleted only after the task has ended, since the update holds on to the token while it
    // waits.
    delete stop;
    Clock::install(nullptr);
}
