// The game monitor's loop on the fake clock and process table: the first
// sight in the order of its steps, the end of a session with its whole
// decision table, the cadence of the periodic checks, the start that never
// happens, a three-hour session, play time, adoption, game control, and a
// stop, play or replacement while a pass waits.

#include "tests/monitor/MonitorFixture.h"

#include "Paths.h"
#include "Protected/Sandbox.h"
#include "Settings.h"
#include "tests/kit/Kit.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>

#include <csignal>
#include <sys/stat.h>

using namespace apptest;
using namespace monitortest;
using namespace std::chrono_literals;

namespace {

const QString kGPUNotice = QStringLiteral(
    "MTGO closed right after starting in GPU mode, so we switched to software rendering. Press Play again.");
const QString kMemoryWarning =
    QStringLiteral("MTGO is using 5.0 GB of memory. Restart it between matches to avoid slowdowns and crashes.");
constexpr qint64 kGiB = 1073741824;

} // namespace

TEST_F(MonitorTest, FirstSightInTheOrderOfItsSteps)
{
    const struct {
        const char* name;
        bool keepAwake;
        bool sandbox;
    } cases[] = {{"keep awake", true, false}, {"not kept awake, protected", false, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        Settings::shared().setKeepAwake(c.keepAwake);
        Sandbox::setActive(c.sandbox);
        // Play was pressed when the engine was made; the game shows 37.9 s later.
        advance(35'900ms);
        startLaunch();
        const pid_t service = table.add(kService);
        const pid_t game = seeGame();
        QStringList expected{QStringLiteral("event game_started seconds_to_start=37"),
                             QStringLiteral("review game started"),
                             QStringLiteral("memory clear"),
                             QStringLiteral("low power game started"),
                             QStringLiteral("hang watch (service ended)"),
                             QStringLiteral("window place"),
                             QStringLiteral("window trace start")};
        if (c.keepAwake)
            expected << QStringLiteral("keep awake %1").arg(game);
        expected << QStringLiteral("phase running") << QStringLiteral("launcher hidden");
        EXPECT_EQ(effects, expected);
        EXPECT_EQ(killsOf(service), 1);
        EXPECT_EQ(killsOf(game), 0);
        EXPECT_TRUE(engine().gameSeen());
        EXPECT_EQ(engine().gameStartedAt(), clock.now());
        EXPECT_EQ(engine().protectedSince(), c.sandbox ? std::optional<QDateTime>(clock.now()) : std::nullopt);
        EXPECT_EQ(monitor().passCounter(), 1);
        Sandbox::setActive(false);
    }
}

TEST_F(MonitorTest, AClientFixRestartsTheGameOncePerLaunch)
{
    // The sound fix is due on the rosetta engine: the game is ended, the
    // fix runs, the game starts again and its next appearance is the first
    // sight.
    const QString record = root() + QStringLiteral("/audiopatch.record");
    kit::writeFile(Paths::bin() + QStringLiteral("/AudioPatch.exe"),
                   QStringLiteral("#!/bin/sh\nprintf '%s\\n' \"$*\" >>'%1'\necho patched\n").arg(record).toUtf8(), true);
    const QString library = Paths::apps20() + QStringLiteral("/AB/mtgo..tion_1/SharedResources.dll");
    kit::writeFile(library, "MZ unpatched");
    startLaunch();
    const pid_t game = seeGame();
    EXPECT_EQ(engine().stepText(), QStringLiteral("Enabling sound for the new MTGO version (one restart)…"));
    EXPECT_EQ(killsOf(game), 1);
    EXPECT_FALSE(engine().gameSeen());
    ASSERT_TRUE(kit::spinUntil([&] { return wineserverKills() == 1; }));
    pauseEnds();
    ASSERT_TRUE(kit::spinUntil([&] { return wineCalls().filter(QStringLiteral("rundll32.exe")).size() == 1; })) << wineCalls().join('\n').toStdString();
    EXPECT_EQ(QString::fromUtf8(kit::readFile(record)).trimmed(), Engine::windowsPath(library));
    EXPECT_EQ(eventNames(), QStringList());

    seeGame();
    EXPECT_TRUE(engine().gameSeen());
    EXPECT_EQ(eventNames(), QStringList{QStringLiteral("game_started")});

    // The move of the saved settings on the arm64 engine, which keeps
    // failing on an item it cannot copy: one restart, not one per sight.
    fresh();
    Settings::shared().setEnginePreference(WineEngine::arm64);
    playable(WineEngine::arm64);
    const QString source = Paths::apps20(support() + QStringLiteral("/prefix")) + QStringLiteral("/Data/A/mtgo..tion_1/Data/AppFiles");
    QDir().mkpath(Paths::apps20() + QStringLiteral("/Data/B/mtgo..tion_2/Data/AppFiles"));
    QDir().mkpath(source);
    ASSERT_EQ(::mkfifo(QFile::encodeName(source + QStringLiteral("/queue")).constData(), 0600), 0);
    ASSERT_TRUE(engine().userDataMigrationPending());
    engine().play();
    ASSERT_TRUE(kit::spinUntil([&] { return engine().monitorRunning(); }));
    const int ended = wineserverKills();
    seeGame();
    EXPECT_EQ(engine().stepText(), QStringLiteral("Enabling sound for the new MTGO version (one restart)…"));
    ASSERT_TRUE(kit::spinUntil([&] { return wineserverKills() == ended + 1; }));
    pauseEnds();
    ASSERT_TRUE(kit::spinUntil([&] { return wineCalls().filter(QStringLiteral("rundll32.exe")).size() == 2; })) << wineCalls().join('\n').toStdString();
    EXPECT_TRUE(logMessages().contains(QStringLiteral("migrated 0 MTGO settings item(s) from the x86_64 engine; 1 could not be copied, trying again next time")))
        << logMessages().join('\n').toStdString();
    ASSERT_TRUE(engine().userDataMigrationPending());
    seeGame();
    EXPECT_TRUE(engine().gameSeen());
    EXPECT_TRUE(engine().phase().is(Phase::Kind::running));
}

// An installation without the sound fix's tool (a build that ships none):
// a new client's sound library found at first sight restarts nothing.
TEST_F(MonitorTest, WithoutTheSoundFixToolTheGameIsNotRestartedForIt)
{
    QFile::remove(Paths::bin() + QStringLiteral("/AudioPatch.exe"));
    startLaunch();
    // ClickOnce installed the client while the game started.
    kit::writeFile(Paths::apps20() + QStringLiteral("/AB/mtgo..tion_1/SharedResources.dll"), "MZ unpatched");
    const int ended = wineserverKills();
    const pid_t game = seeGame();
    passes(2);
    EXPECT_EQ(killsOf(game), 0);
    EXPECT_TRUE(engine().gameSeen());
    EXPECT_EQ(eventNames(), QStringList{QStringLiteral("game_started")});
    EXPECT_EQ(wineserverKills(), ended);
}

TEST_F(MonitorTest, TheEndOfASessionWithItsWholeDecisionTable)
{
    struct Case {
        const char* name;
        int seconds;   // from first sight to the pass that finds the game gone
        RenderMode render;
        bool quitWithGame;
        bool remote;     // the Remote Play switch
        bool keepRemote;
        bool approved;
        bool restart;
        bool laterNotice;   // a notice set after the session's own
        QStringList after;  // the record after the Wine server ended
        RenderMode renderAfter;
    };
    const QStringList shown{QStringLiteral("launcher shown"), QStringLiteral("updater game ended")};
    const Case cases[] = {
        {"a long session", 120, RenderMode::software, false, false, false, false, false, false,
         shown + QStringList{QStringLiteral("review game ended 120")}, RenderMode::software},
        {"quit with the game", 60, RenderMode::gl, true, false, false, false, false, false, {QStringLiteral("quit")}, RenderMode::gl},
        {"quit with the game after a short session in software", 10, RenderMode::software, true, false, false, false, false, false,
         {QStringLiteral("quit")}, RenderMode::software},
        {"a short session on a GPU renderer", 58, RenderMode::vulkan, true, false, false, false, false, false, shown, RenderMode::software},
        {"Remote Play off with the game", 60, RenderMode::software, false, true, false, true, false, false,
         QStringList{QStringLiteral("remote stop game")} + shown + QStringList{QStringLiteral("review game ended 60")}, RenderMode::software},
        {"Remote Play kept on", 60, RenderMode::software, false, true, true, true, false, false,
         shown + QStringList{QStringLiteral("review game ended 60")}, RenderMode::software},
        {"a restart request", 10, RenderMode::vulkan, true, true, false, true, true, false, {QStringLiteral("phase launching")}, RenderMode::vulkan},
        {"a notice set after the session's own", 120, RenderMode::software, false, false, false, false, false, true,
         shown + QStringList{QStringLiteral("review game ended 120")}, RenderMode::software},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        Settings& settings = Settings::shared();
        settings.setRender(c.render);
        settings.setQuitWithGame(c.quitWithGame);
        settings.setProtectedMode(c.remote);
        settings.setKeepRemoteOn(c.keepRemote);
        settings.setRemoteOffWithGame(false);
        approvedBefore = c.approved;
        startLaunch();
        // 5 GiB resident: the memory warning at the 30th pass becomes the
        // session's notice.
        const pid_t game = seeGame(5 * kGiB);
        passes(c.seconds / 2 - 1);
        ASSERT_EQ(engine().gameStartedAt().secsTo(clock.now()), c.seconds - 2);
        const bool warned = c.seconds >= 60;
        EXPECT_EQ(engine().notice(), warned ? std::optional<QString>(kMemoryWarning) : std::nullopt);
        if (c.laterNotice)
            engine().setNotice(QStringLiteral("a later notice"));
        if (c.restart) {
            engine().restartGame();
            EXPECT_TRUE(monitor().restartPending());
        }
        effects.clear();
        table.remove(game);
        passes(1);
        QStringList expected{QStringLiteral("event game_ended minutes=%1").arg(c.seconds / 60), QStringLiteral("flush events"),
                             QStringLiteral("phase ready"), QStringLiteral("window trace stop")};
        expected += c.after;
        // The end waits for the Wine server; a restart request's new launch
        // goes on meanwhile.
        ASSERT_TRUE(kit::spinUntil([&] { return effects.contains(expected.last()); }));
        if (!c.restart) {
            EXPECT_FALSE(engine().monitorRunning());
        }
        // The memory check of the pass (every fifth) is not part of the end.
        QStringList seen = effects;
        seen.removeAll(QStringLiteral("memory check not running"));
        EXPECT_EQ(seen, expected);
        EXPECT_FALSE(engine().gameSeen());
        EXPECT_EQ(settings.render(), c.renderAfter);
        EXPECT_EQ(monitor().restartPending(), false);
        const bool offWithGame = c.remote && !c.keepRemote && !c.restart;
        EXPECT_EQ(settings.protectedMode(), c.remote && !offWithGame);
        EXPECT_EQ(settings.remoteOffWithGame(), offWithGame && c.approved);
        EXPECT_EQ(logMessages().contains(QStringLiteral("remote play: off with the game")), offWithGame);
        const bool fallback = c.renderAfter != c.render;
        EXPECT_EQ(logMessages().contains(QStringLiteral("game exited after %1s on %2 → software")
                                             .arg(c.seconds)
                                             .arg(RenderModes::rawValue(c.render))),
                  fallback);
        // The session's notice goes while it still shows; a later one stays;
        // a restart request leaves every notice as it is.
        std::optional<QString> notice;
        if (fallback)
            notice = kGPUNotice;
        else if (c.laterNotice)
            notice = QStringLiteral("a later notice");
        else if (c.restart && warned)
            notice = kMemoryWarning;
        EXPECT_EQ(engine().notice(), notice);
        EXPECT_EQ(monitor().freeze().gameNotice(), c.restart && warned ? std::optional<QString>(kMemoryWarning) : std::nullopt);
        // A whole session's play time is stored when it ends.
        EXPECT_EQ(storedPlaySeconds(), engine().playSeconds());
        if (c.restart) {
            // The new launch; it is stopped before it starts the game.
            EXPECT_TRUE(engine().phase().is(Phase::Kind::launching));
            engine().stopGame();
            ASSERT_TRUE(kit::spinUntil([&] { return engine().phase().is(Phase::Kind::ready); }));
        }
    }
}

TEST_F(MonitorTest, CadenceOfThePeriodicChecks)
{
    Settings::shared().setDetailedLogs(true);
    const QString trace = Engine::traceLog();
    const auto bigTrace = [&] {
        QFile f(trace);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ASSERT_TRUE(f.resize(Engine::traceLogMaxBytes + 1));   // sparse
    };
    // The kept end, and up to a block more where the file system drops the
    // head in blocks.
    const auto trimmed = [&] {
        const qint64 size = QFileInfo(trace).size();
        const qint64 least = FreezeWatch::traceLogKeepBytes + FreezeWatch::trimMarker.size();
        return size >= least && size < least + 65536;
    };
    bigTrace();
    // A game found running at start-up: the running branch from the first pass.
    table.add(kGame, QString(), 5 * kGiB);
    engine().refresh();
    ASSERT_TRUE(engine().gameSeen());
    effects.clear();
    for (int n = 1; n <= 30; ++n) {
        SCOPED_TRACE(n);
        const pid_t service = table.add(kNativeImages);
        effects.clear();
        passes(1);
        // The native-image service goes on every pass.
        EXPECT_EQ(killsOf(service), 1);
        QStringList expected;
        if (n == 30)
            expected << QStringLiteral("event long_session_warning hours=0") << QStringLiteral("warn ") + kMemoryWarning;
        if (n % 5 == 0)
            expected << QStringLiteral("memory check running");
        EXPECT_EQ(effects, expected);
        if (n == 15 || n == 30) {
            ASSERT_TRUE(kit::spinUntil([&] { return trimmed() && !FreezeWatch::trimRunning(); }));
            bigTrace();
        } else {
            EXPECT_FALSE(trimmed());
        }
    }
    // Without detailed logs the trace log is left alone.
    Settings::shared().setDetailedLogs(false);
    passes(30);
    EXPECT_EQ(QFileInfo(trace).size(), Engine::traceLogMaxBytes + 1);

    // A counter reset to 0 starts the cadence again: ClickOnce at work for
    // seven passes keeps it at 0, then the memory check comes five passes
    // after the service went.
    fresh();
    startLaunch();
    const pid_t service = table.add(kService);
    passes(7);
    EXPECT_EQ(effects, QStringList());
    table.remove(service);
    passes(4);
    EXPECT_EQ(effects, QStringList());
    passes(1);
    EXPECT_EQ(effects, QStringList{QStringLiteral("memory check not running")});
}

TEST_F(MonitorTest, AStartThatNeverHappensFailsOnPass91)
{
    startLaunch();
    for (int n = 1; n <= 90; ++n)
        passes(1);
    EXPECT_TRUE(engine().phase().is(Phase::Kind::launching));
    EXPECT_EQ(monitor().passCounter(), 90);
    passes(1);
    EXPECT_EQ(engine().phase(), Phase::failed(QStringLiteral("MTGO did not start. Try Repair.")));
    EXPECT_FALSE(engine().monitorRunning());
    passes(100);
    EXPECT_EQ(eventNames(), QStringList{QStringLiteral("game_start_failed")});
    EXPECT_EQ(clock.pending(), 0);
}

TEST_F(MonitorTest, AThreeHourSessionInMilliseconds)
{
    Settings::shared().setLongSessionWarning(true);
    startLaunch();
    seeGame();
    const double before = engine().playSeconds();
    double storedLag = 0;
    // To 2 h 59 min after the first sight, with the stored play time looked
    // at every 7 minutes.
    for (int i = 0; i < 25; ++i) {
        passes(210);
        storedLag = std::max(storedLag, engine().playSeconds() - storedPlaySeconds());
    }
    passes(120);
    ASSERT_EQ(engine().gameStartedAt().secsTo(clock.now()), 2 * 3600 + 59 * 60);
    EXPECT_EQ(effects.filter(QStringLiteral("warn ")), QStringList());
    // The first check after 3 hours warns (the checks come once a minute).
    passes(60);
    EXPECT_EQ(effects.filter(QStringLiteral("warn ")),
              QStringList{QStringLiteral("warn MTGO has been running for 3 hours. The longer it runs, the more memory it uses, so "
                                         "restart it between events to avoid slowdowns and crashes.")});
    EXPECT_EQ(effects.filter(QStringLiteral("event long_session_warning")), QStringList{QStringLiteral("event long_session_warning hours=3")});
    // Every pass while the game ran counted 2 seconds, and a killed
    // launcher would have lost less than a minute of it.
    const int seen = static_cast<int>(engine().gameStartedAt().secsTo(clock.now()) / 2);
    EXPECT_EQ(engine().playSeconds() - before, 2.0 * seen);
    EXPECT_LT(storedLag, 60.0);
    EXPECT_EQ(effects.filter(QStringLiteral("memory check")).size(), (seen + 1) / 5);
}

TEST_F(MonitorTest, PlayTimeIsStoredEveryMinuteOfPlayAndAtTheEnd)
{
    engine().setPlaySeconds(1000);
    startLaunch();
    seeGame();
    passes(29);
    EXPECT_EQ(engine().playSeconds(), 1058);
    EXPECT_EQ(storedPlaySeconds(), 1000);
    passes(1);
    EXPECT_EQ(storedPlaySeconds(), 1060);
    passes(3);
    EXPECT_EQ(storedPlaySeconds(), 1060);
    // A normal quit loses nothing.
    engine().storePlayTime();
    EXPECT_EQ(storedPlaySeconds(), 1066);
    passes(2);
    // Nor does the end of the engine (the launcher's end).
    Engine::resetForTests();
    EXPECT_EQ(storedPlaySeconds(), 1070);
    EXPECT_EQ(engine().playSeconds(), 1070);
}

TEST_F(MonitorTest, AnAdoptedGameGetsNoFirstSightEffects)
{
    const pid_t game = table.add(kGame);
    engine().refresh();
    ASSERT_TRUE(engine().phase().is(Phase::Kind::running));
    ASSERT_TRUE(engine().monitorRunning());
    effects.clear();
    passes(5);
    EXPECT_EQ(effects, QStringList{QStringLiteral("memory check running")});
    EXPECT_EQ(engine().playSeconds(), 10);
    table.remove(game);
    passes(1);
    ASSERT_TRUE(kit::spinUntil([&] { return engine().phase().is(Phase::Kind::ready); }));
    EXPECT_EQ(eventNames(), QStringList{QStringLiteral("game_ended")});
}

TEST_F(MonitorTest, AGameThatComesBackUnderANewPidBetweenTwoPassesGoesOn)
{
    startLaunch();
    const pid_t first = seeGame();
    table.remove(first);
    table.add(kGame);
    passes(3);
    EXPECT_TRUE(engine().phase().is(Phase::Kind::running));
    EXPECT_EQ(eventNames(), QStringList{QStringLiteral("game_started")});
}

TEST_F(MonitorTest, StopEndsTheSessionThroughTheMonitor)
{
    table.setSignalsEnd(true);
    startLaunch();
    const pid_t game = seeGame();
    engine().stopGame();
    EXPECT_EQ(killsOf(game), 1);
    ASSERT_TRUE(kit::spinUntil([&] { return wineserverKills() == 1; }));
    EXPECT_TRUE(engine().phase().is(Phase::Kind::running));
    passes(1);
    ASSERT_TRUE(kit::spinUntil([&] { return engine().phase().is(Phase::Kind::ready); }));
    EXPECT_EQ(eventNames(), (QStringList{QStringLiteral("game_started"), QStringLiteral("game_ended")}));
}

TEST_F(MonitorTest, StopWhileClickOnceStartsTheGameGivesTheStartUp)
{
    startLaunch();
    const pid_t service = table.add(kService);
    passes(3);
    engine().stopGame();
    EXPECT_TRUE(logMessages().contains(QStringLiteral("stop: the game start ends")));
    EXPECT_TRUE(engine().phase().is(Phase::Kind::ready));
    EXPECT_FALSE(engine().monitorRunning());
    ASSERT_TRUE(kit::spinUntil([&] { return wineserverKills() == 1; }));
    // Nothing reports the start as failed later.
    table.remove(service);
    passes(200);
    EXPECT_TRUE(engine().phase().is(Phase::Kind::ready));
    EXPECT_EQ(eventNames(), QStringList());
}

TEST_F(MonitorTest, RestartRelaunchesTheGameOnlyWhileItRuns)
{
    startLaunch();
    engine().restartGame();
    EXPECT_FALSE(monitor().restartPending());
    const pid_t game = seeGame();
    engine().restartGame();
    EXPECT_TRUE(monitor().restartPending());
    ASSERT_TRUE(kit::spinUntil([&] { return wineserverKills() == 1; }));
    // The Wine session ended, and the game with it.
    table.remove(game);
    passes(1);
    ASSERT_TRUE(kit::spinUntil([&] { return wineCalls().contains(QStringLiteral("rundll32.exe dfshim.dll,ShOpenVerbApplication ") + launchtest::kManifestURL); }))
        << wineCalls().join('\n').toStdString();
    EXPECT_TRUE(engine().phase().is(Phase::Kind::launching));
    EXPECT_FALSE(monitor().restartPending());
    EXPECT_TRUE(engine().monitorRunning());
    seeGame();
    EXPECT_TRUE(engine().phase().is(Phase::Kind::running));
    EXPECT_EQ(eventNames(), (QStringList{QStringLiteral("game_started"), QStringLiteral("game_ended"), QStringLiteral("game_started")}));
}

TEST_F(MonitorTest, AStopDuringTheWaitPreventsThePass)
{
    startLaunch();
    advance(1500ms);
    engine().stopMonitor();
    const pid_t service = table.add(kNativeImages);
    passes(5);
    EXPECT_EQ(killsOf(service), 0);
    EXPECT_EQ(monitor().passCounter(), 0);
    EXPECT_EQ(clock.pending(), 0);
}

TEST_F(MonitorTest, AReplacedMonitorNeverActsOnWhatItWaitedFor)
{
    // The end of a session waits for the Wine server; meanwhile the player
    // presses Play. The old pass does nothing more, and only the new
    // launch's monitor makes passes.
    const QString release = root() + QStringLiteral("/release-wineserver");
    script({{QStringLiteral("rules"), QJsonArray{QJsonObject{{QStringLiteral("program"), QStringLiteral("wineserver")},
                                                             {QStringLiteral("waitFor"), release}}}}});
    startLaunch();
    const pid_t game = seeGame();
    table.remove(game);
    passes(1);
    ASSERT_TRUE(kit::spinUntil([&] { return wineserverKills() == 1; }));
    effects.clear();
    engine().play();
    EXPECT_TRUE(engine().phase().is(Phase::Kind::launching));
    kit::writeFile(release, "");
    ASSERT_TRUE(kit::spinUntil([&] { return engine().monitorRunning(); }));
    kit::spin(50);
    EXPECT_EQ(effects.filter(QStringLiteral("phase ")), QStringList{QStringLiteral("phase launching")});
    EXPECT_EQ(effects.filter(QStringLiteral("launcher shown")), QStringList());

    // Two monitors started one after the other: one pass per interval.
    engine().startMonitor();
    engine().startMonitor();
    passes(4);
    EXPECT_EQ(monitor().passCounter(), 4);
    engine().stopGame();
}

TEST_F(MonitorTest, AStopDuringAFreezeRestartLeavesTheGameStopped)
{
    const QString release = root() + QStringLiteral("/release-wineserver");
    script({{QStringLiteral("rules"), QJsonArray{QJsonObject{{QStringLiteral("program"), QStringLiteral("wineserver")},
                                                             {QStringLiteral("waitFor"), release}}}}});
    startLaunch();
    seeGame();
    passes(121);
    kit::writeFile(FreezeWatch::healthFile(), "hung 60");
    passes(1);
    ASSERT_TRUE(kit::spinUntil([&] { return wineserverKills() == 1; }));
    EXPECT_TRUE(engine().phase().is(Phase::Kind::launching));
    engine().stopGame();
    EXPECT_TRUE(engine().phase().is(Phase::Kind::ready));
    kit::writeFile(release, "");
    ASSERT_TRUE(kit::spinUntil([&] { return wineserverKills() == 2; }));
    passes(3);
    kit::spin(50);
    EXPECT_EQ(wineCalls().filter(QStringLiteral("rundll32.exe")), QStringList());
    EXPECT_TRUE(engine().phase().is(Phase::Kind::ready));
    EXPECT_EQ(effects.filter(QStringLiteral("window trace stop")).size(), 1);
}
