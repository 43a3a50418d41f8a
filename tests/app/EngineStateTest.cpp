// The engine's state: phase equality and names, the change handling (log
// line and game-phase file), the installation check, refresh with adoption
// of a running game, and the launch report.

#include "tests/app/AppFixture.h"

#include "Clock.h"
#include "tests/kit/Coro.h"
#include "Engine/Engine.h"
#include "tests/kit/FakeInstall.h"
#include "tests/kit/Kit.h"
#include "Watchers/LinkDoor.h"
#include "Paths.h"
#include "Protected/Sandbox.h"
#include "Settings.h"

#include <QFile>

using namespace apptest;

namespace {

class EngineState : public ::testing::Test {
protected:
    void SetUp() override
    {
        freshStart();
        qunsetenv("CORVELLE_ROSETTA");
    }
    QString phaseFile() const { return support() + QStringLiteral("/game-phase"); }
};

int count(const QStringList& lines, const QString& line)
{
    return static_cast<int>(lines.count(line));
}

} // namespace

TEST(Phase, NamesAndEquality)
{
    const struct {
        Phase phase;
        const char* name;
    } cases[] = {
        {Phase::Kind::checking, "checking"},         {Phase::Kind::needsRosetta, "needsRosetta"},
        {Phase::Kind::needsInstall, "needsInstall"}, {Phase::Kind::installing, "installing"},
        {Phase::Kind::ready, "ready"},               {Phase::Kind::launching, "launching"},
        {Phase::Kind::running, "running"},           {Phase::failed(QStringLiteral("disk full")), "failed"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.phase.logName(), QLatin1String(c.name));
    EXPECT_EQ(Phase(), Phase(Phase::Kind::checking));
    EXPECT_EQ(Phase::failed(QStringLiteral("a")), Phase::failed(QStringLiteral("a")));
    EXPECT_NE(Phase::failed(QStringLiteral("a")), Phase::failed(QStringLiteral("b")));
    EXPECT_NE(Phase(Phase::Kind::ready), Phase(Phase::Kind::running));
}

TEST_F(EngineState, EveryChangeIsLoggedAndWrittenOnceTheLoopTurns)
{
    Engine& engine = Engine::shared();
    EXPECT_TRUE(engine.phase().is(Phase::Kind::checking));
    engine.setPhase(Phase::Kind::ready);
    // The file follows within one turn of the main loop, not at once.
    EXPECT_FALSE(QFile::exists(phaseFile()));
    kit::spin(20);
    EXPECT_EQ(kit::readFile(phaseFile()), "ready");

    // The same value again: no line, the file untouched.
    QFile::remove(phaseFile());
    engine.setPhase(Phase::Kind::ready);
    kit::spin(20);
    EXPECT_FALSE(QFile::exists(phaseFile()));

    engine.setPhase(Phase::failed(QStringLiteral("one")));
    engine.setPhase(Phase::failed(QStringLiteral("two")));
    engine.setPhase(Phase::failed(QStringLiteral("two")));
    kit::spin(20);
    const QStringList log = logMessages();
    EXPECT_EQ(count(log, QStringLiteral("phase → ready")), 1);
    EXPECT_EQ(count(log, QStringLiteral("phase → failed")), 2);
    EXPECT_EQ(kit::readFile(phaseFile()), "failed");   // the message never goes into the file
    EXPECT_EQ(engine.phaseMessage(), QStringLiteral("two"));
}

TEST_F(EngineState, GamePhaseFileFollowsTheResolvedPrefix)
{
    // The prefix is a link to a folder elsewhere: the file goes beside the
    // link's target.
    const QString elsewhere = root() + QStringLiteral("/elsewhere/prefix");
    QDir().mkpath(elsewhere);
    ASSERT_TRUE(QFile::link(elsewhere, support() + QStringLiteral("/prefix")));
    Engine::shared().setPhase(Phase::Kind::needsInstall);
    kit::spin(20);
    EXPECT_EQ(kit::readFile(root() + QStringLiteral("/elsewhere/game-phase")), "needsInstall");
    EXPECT_FALSE(QFile::exists(phaseFile()));
}

TEST_F(EngineState, InstalledNeedsWineMarkerAndAudioPatchOnRosetta)
{
    ASSERT_EQ(Settings::shared().engine(), WineEngine::rosetta);   // this machine is not Apple silicon
    const QString wine = kit::installFakeRosettaRuntime(support());
    Engine& engine = Engine::shared();
    EXPECT_TRUE(engine.isInstalled());

    QFile::remove(support() + QStringLiteral("/bin/AudioPatch.exe"));
    EXPECT_FALSE(engine.isInstalled());
    // A build that ships no sound-fix tool (its payload's build settings
    // name no source for it) installs without one.
    const QString sources = root() + QStringLiteral("/Test.app/Contents/Resources/payload/sources.conf");
    const struct {
        QByteArray settings;
        bool installed;
    } builds[] = {
        {"AUDIOPATCH_SOURCE=\nAUDIOPATCH_SHA256=\n", true},
        {"# no tool\r\nWINE_X86_64_SYSTEM=/usr/lib/wine\r\n", true},
        {"AUDIOPATCH_SOURCE=https://example.invalid/AudioPatch.exe\r\nAUDIOPATCH_SHA256=" + QByteArray(64, 'a') + "\n", false},
        {"AUDIOPATCH_SOURCE=AudioPatch.exe\nAUDIOPATCH_SOURCE=\n", true},
    };
    for (const auto& build : builds) {
        SCOPED_TRACE(build.settings.constData());
        kit::writeFile(sources, build.settings);
        EXPECT_EQ(Engine::buildShipsAudioPatch(), !build.installed);
        EXPECT_EQ(engine.isInstalled(), build.installed);
    }
    QFile::remove(sources);
    EXPECT_TRUE(Engine::buildShipsAudioPatch());
    kit::writeFile(support() + QStringLiteral("/bin/AudioPatch.exe"), "MZ");

    // A marker of any kind counts, even a dangling link.
    const QString marker = support() + QStringLiteral("/prefix/.mtgo-dotnet48");
    QFile::remove(marker);
    EXPECT_FALSE(engine.isInstalled());
    ASSERT_TRUE(QFile::link(root() + QStringLiteral("/nowhere"), marker));
    EXPECT_TRUE(engine.isInstalled());

    // wine must be an executable file.
    QFile::setPermissions(wine, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    EXPECT_FALSE(engine.isInstalled());
    QFile::remove(wine);
    QDir().mkpath(wine);
    EXPECT_FALSE(engine.isInstalled());
}

TEST_F(EngineState, RefreshSetsThePhaseFromTheInstallation)
{
    kit::FakeProcessTable table;
    table.install();
    Engine& engine = Engine::shared();
    engine.refresh();
    EXPECT_TRUE(engine.phase().is(Phase::Kind::needsInstall));

    kit::installFakeRosettaRuntime(support());
    engine.refresh();
    EXPECT_TRUE(engine.phase().is(Phase::Kind::ready));
    EXPECT_FALSE(engine.gameSeen());

    // Without a way to run x86_64 code the rosetta engine needs Rosetta.
    qputenv("CORVELLE_ROSETTA", "0");
    engine.refresh();
    EXPECT_TRUE(engine.phase().is(Phase::Kind::needsRosetta));
    qunsetenv("CORVELLE_ROSETTA");
}

TEST_F(EngineState, RefreshAdoptsARunningGameOnlyWhenReady)
{
    kit::FakeProcessTable table;
    table.install();
    table.add("C:\\Program Files\\MTGO\\MTGO.exe -fast");
    Engine& engine = Engine::shared();
    Sandbox::setActive(true);

    // Not installed: the running game is not adopted.
    engine.refresh();
    EXPECT_TRUE(engine.phase().is(Phase::Kind::needsInstall));
    EXPECT_TRUE(Sandbox::active());

    kit::installFakeRosettaRuntime(support());
    engine.refresh();
    EXPECT_TRUE(engine.phase().is(Phase::Kind::running));
    EXPECT_TRUE(engine.gameSeen());
    // Its process is not in a sandbox of ours (nor is one available).
    EXPECT_FALSE(Sandbox::active());
    const QStringList log = logMessages();
    const qsizetype ready = log.indexOf(QStringLiteral("phase → ready"));
    const qsizetype running = log.indexOf(QStringLiteral("phase → running"));
    ASSERT_GE(ready, 0);
    EXPECT_GT(running, ready);
    EXPECT_TRUE(engine.monitorRunning());
    EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const QString& l) { return l.startsWith("screens: "); }));
    EXPECT_FALSE(log.contains(QStringLiteral("link door: not started: the link relay is not built yet")));
    EXPECT_TRUE(table.kills().empty());
}

TEST_F(EngineState, AdoptionWalksTheProcessTableOnceForTheGame)
{
    kit::installFakeRosettaRuntime(support());
    kit::FakeProcessTable table;
    table.install();
    table.add("Z:\\x\\MTGO.exe");
    // Gone after the first walk: whatever is known of the game comes from it.
    table.setVanishAfterFind(true);
    Sandbox::setActive(true);
    Engine::shared().refresh();
    EXPECT_EQ(table.walks(Paths::gameProcess), 1);
    EXPECT_TRUE(Engine::shared().phase().is(Phase::Kind::running));
    // The sandbox flag follows the process that walk found (not one of ours).
    EXPECT_FALSE(Sandbox::active());

    // Without a game the one walk answers too.
    Engine::resetForTests();
    Engine::shared().refresh();
    EXPECT_EQ(table.walks(Paths::gameProcess), 2);
    EXPECT_TRUE(Engine::shared().phase().is(Phase::Kind::ready));
}

TEST_F(EngineState, LaunchReportCutsFractions)
{
    FakeClock clock;
    Clock::install(&clock);
    kit::FakeProcessTable table;
    table.install();
    Engine& engine = Engine::shared();
    clock.advance(std::chrono::milliseconds(42'700));

    Props report = engine.launchReport();
    EXPECT_EQ(report.value(QStringLiteral("seconds")).toInt(), 42);
    EXPECT_EQ(report.value(QStringLiteral("clickonce")).toBool(), false);
    EXPECT_FALSE(report.contains(QStringLiteral("client_progress")));

    table.add("C:\\windows\\Microsoft.NET\\Framework\\v4.0.30319\\dfsvc.exe");
    engine.setClientProgress(0.427);
    report = engine.launchReport();
    EXPECT_EQ(report.value(QStringLiteral("clickonce")).toBool(), true);
    EXPECT_EQ(report.value(QStringLiteral("client_progress")).toInt(), 42);
    Clock::install(nullptr);
}

TEST_F(EngineState, PlayTimeSurvivesANewEngine)
{
    Engine::shared().setPlaySeconds(18000.5);
    Engine::resetForTests();
    EXPECT_DOUBLE_EQ(Engine::shared().playSeconds(), 18000.5);
}

TEST_F(EngineState, OperationsWithoutAGameChangeNoState)
{
    kit::installFakeRosettaRuntime(support());
    Engine& engine = Engine::shared();
    engine.refresh();
    ASSERT_TRUE(engine.phase().is(Phase::Kind::ready));
    engine.stopGame();
    engine.restartGame();
    EXPECT_TRUE(engine.phase().is(Phase::Kind::ready));
    EXPECT_FALSE(engine.gameSeen());
    EXPECT_FALSE(engine.monitorRunning());
    EXPECT_EQ(logMessages().filter(QStringLiteral("stop: ")), QStringList());
    std::optional<std::optional<QString>> ticket;
    ASSERT_TRUE(kit::await(engine.remoteTicket(), &ticket));
    EXPECT_FALSE(ticket->has_value());
}
