// The launch sequence in the launcher's own process, with the recording fake
// Wine: its order, the failures that stop it (a settings file that cannot
// be written, a session copy that cannot be cleared), a helper tool that
// cannot be built, a second Play and a Stop while it runs, the sound step
// on each engine, the protected fallback when no session copy can be made,
// and the check of a protected start.

#include "tests/launch/LaunchFixture.h"

#include "Clock.h"
#include "Engine/Engine.h"
#include "Engine/LaunchSequence.h"
#include "Paths.h"
#include "Protected/Sandbox.h"
#include "Watchers/LinkDoor.h"
#include "tests/kit/FakeProcessTable.h"
#include "tests/kit/HttpTestServer.h"
#include "tests/kit/Kit.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>

#include <cerrno>

using namespace apptest;
using namespace launchtest;

namespace {

const QString kAutoInstallCompile =
    QStringLiteral("csc.exe /nologo /out:C:\\mtgo-tools\\AutoInstall.exe C:\\mtgo-tools\\AutoInstall.cs");
const QString kSettingsImport = QStringLiteral("regedit /S C:\\mtgo-tools\\settings.reg");
const QString kClickOnceStart = QStringLiteral("rundll32.exe dfshim.dll,ShOpenVerbApplication ") + kManifestURL;
const QString kAutoInstallRun = QStringLiteral("AutoInstall.exe 900");
const QString kStopped = QStringLiteral("launch: stopped before the game start");

class Launch : public LaunchTest {
protected:
    bool called(const QString& call) const { return wineCalls().contains(call); }
    // The launch has gone as far as the game start and the confirmation
    // tool has ended.
    bool launchDone() const { return called(kAutoInstallRun) && logMessages().contains(QStringLiteral("MTGO is running")); }
    QStringList phases() const { return logMessages().filter(QStringLiteral("phase → ")); }
    // The ClickOnce start is not waited for, so the confirmation tool that
    // follows it may reach the record first: such calls compare as a set.
    static QStringList startedTogether(QStringList calls)
    {
        calls.sort();
        return calls;
    }
    void writeAudioPatchStandIn(const QString& record) const
    {
        kit::writeFile(Paths::bin() + QStringLiteral("/AudioPatch.exe"),
                       QStringLiteral("#!/bin/sh\nprintf '%s\\n' \"$*\" >>'%1'\necho patched\n").arg(record).toUtf8(), true);
    }
};

} // namespace

TEST_F(Launch, StepsInOrder)
{
    playable(WineEngine::rosetta, false);
    // The real configure.sh, as the prefix's configuration is not current,
    // with the library and the file helper it runs.
    for (const char* name : {"configure.sh", "lib.sh", "fileops"}) {
        QFile::remove(resources() + QStringLiteral("/payload/") + QLatin1String(name));
        ASSERT_TRUE(QFile::copy(kit::bundleDir() + QStringLiteral("/Contents/Resources/payload/") + QLatin1String(name),
                                resources() + QStringLiteral("/payload/") + QLatin1String(name)));
    }
    Engine& engine = Engine::shared();
    engine.setNotice(QStringLiteral("an old notice"));
    engine.play();
    EXPECT_TRUE(engine.phase().is(Phase::Kind::launching));
    EXPECT_EQ(engine.notice(), std::nullopt);
    EXPECT_FALSE(engine.gameSeen());
    ASSERT_TRUE(kit::spinUntil([&] { return launchDone(); })) << wineCalls().join('\n').toStdString() << logMessages().join('\n').toStdString();

    QStringList seen = wineCalls();
    ASSERT_EQ(seen.size(), 5) << seen.join('\n').toStdString() << '\n' << logMessages().join('\n').toStdString();
    EXPECT_TRUE(seen[0].startsWith(QStringLiteral("reg import C:\\windows\\temp\\corvelle-base."))) << seen[0].toStdString();
    EXPECT_EQ(seen.mid(1, 2), (QStringList{kAutoInstallCompile, kSettingsImport}));
    EXPECT_EQ(startedTogether(seen.mid(3)), startedTogether({kClickOnceStart, kAutoInstallRun}));
    const QStringList log = logMessages();
    EXPECT_TRUE(log.contains(QStringLiteral("configure v3: settings applied")));
    EXPECT_EQ(kit::readFile(prefix() + QStringLiteral("/.mtgo-config-version")), "3");
    // The game start is left to the monitor: the phase stays launching.
    EXPECT_TRUE(engine.phase().is(Phase::Kind::launching));
    EXPECT_EQ(phases(), QStringList{QStringLiteral("phase → launching")});
    EXPECT_EQ(engine.stepText(), QStringLiteral("Checking for MTGO updates…"));
    EXPECT_TRUE(engine.monitorRunning());
}

TEST_F(Launch, SettingsThatCannotBeWrittenFailTheLaunch)
{
    playable();
    QDir().mkpath(toolsFolder() + QStringLiteral("/settings.reg"));
    Engine& engine = Engine::shared();
    engine.play();
    ASSERT_TRUE(kit::spinUntil([&] { return engine.phase().is(Phase::Kind::failed); }));
    EXPECT_EQ(engine.phaseMessage(),
              QStringLiteral("Could not start: The file “settings.reg” couldn’t be saved in the folder “mtgo-tools”. (Is a directory)"));
    EXPECT_EQ(wineCalls(), QStringList{kAutoInstallCompile});
    EXPECT_EQ(phases(), (QStringList{QStringLiteral("phase → launching"), QStringLiteral("phase → failed")}));
}

TEST_F(Launch, AToolThatCannotBeBuiltDoesNotStopTheLaunch)
{
    playable();
    script({{QStringLiteral("rules"), QJsonArray{QJsonObject{{QStringLiteral("contains"), QStringLiteral("AutoInstall.cs")},
                                                             {QStringLiteral("exit"), 1}}}}});
    Engine& engine = Engine::shared();
    engine.play();
    ASSERT_TRUE(kit::spinUntil([&] { return called(kClickOnceStart); }));
    // The game start's run of the tool takes the launch's failed build:
    // one compile, no tool run.
    ASSERT_TRUE(kit::spinUntil([&] { return engine.monitorRunning(); }));
    EXPECT_EQ(wineCalls(), (QStringList{kAutoInstallCompile, kSettingsImport, kClickOnceStart}));
    EXPECT_EQ(logMessages().count(QStringLiteral("AutoInstall: helper could not be built")), 1);
    EXPECT_TRUE(engine.phase().is(Phase::Kind::launching));
}

TEST_F(Launch, ASecondPlayWhileLaunchingStartsNothing)
{
    playable();
    Engine& engine = Engine::shared();
    engine.play();
    const QDateTime started = engine.launchStartedAt();
    engine.play();
    EXPECT_EQ(engine.launchStartedAt(), started);
    EXPECT_TRUE(logMessages().contains(QStringLiteral("launch: a launch is already under way; this Play starts nothing")));
    ASSERT_TRUE(kit::spinUntil([&] { return launchDone(); }));
    EXPECT_EQ(wineCalls().count(kClickOnceStart), 1);
    EXPECT_EQ(phases(), QStringList{QStringLiteral("phase → launching")});
}

TEST_F(Launch, StopDuringTheLaunchPreventsTheGameStart)
{
    playable();
    // The launch waits in its first Wine run until the test lets it go.
    const QString release = root() + QStringLiteral("/release");
    script({{QStringLiteral("rules"), QJsonArray{QJsonObject{{QStringLiteral("contains"), QStringLiteral("AutoInstall.cs")},
                                                             {QStringLiteral("waitFor"), release}}}}});
    Engine& engine = Engine::shared();
    engine.play();
    ASSERT_TRUE(kit::spinUntil([&] { return called(kAutoInstallCompile); }));
    engine.stopGame();
    EXPECT_TRUE(logMessages().contains(QStringLiteral("stop: the launch under way ends before the game start")));
    // A second Stop finds no launch to stop and no game start to give up.
    engine.stopGame();
    EXPECT_EQ(logMessages().filter(QStringLiteral("stop: ")),
              QStringList{QStringLiteral("stop: the launch under way ends before the game start")});
    kit::writeFile(release, "");
    ASSERT_TRUE(kit::spinUntil([&] { return logMessages().contains(kStopped); }));
    EXPECT_TRUE(engine.phase().is(Phase::Kind::ready));
    EXPECT_EQ(wineCalls(), QStringList{kAutoInstallCompile});
    EXPECT_EQ(phases(), (QStringList{QStringLiteral("phase → launching"), QStringLiteral("phase → ready")}));

    // The next Play starts a whole launch.
    QFile::remove(release);
    script({});
    clearCalls();
    engine.play();
    ASSERT_TRUE(kit::spinUntil([&] { return launchDone(); }));
    const QStringList seen = wineCalls();
    ASSERT_EQ(seen.size(), 3) << seen.join('\n').toStdString();
    EXPECT_EQ(seen.first(), kSettingsImport);
    EXPECT_EQ(startedTogether(seen.mid(1)), startedTogether({kClickOnceStart, kAutoInstallRun}));
}

TEST_F(Launch, SoundStepOnEachEngine)
{
    const QString record = root() + QStringLiteral("/audiopatch.record");
    const QByteArray digest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    const struct {
        const char* name;
        WineEngine engine;
        bool current;
        bool sound;
        bool fixes;
        bool patches;
        bool restores;
    } cases[] = {
        {"arm64, current runtime", WineEngine::arm64, true, true, true, false, true},
        {"arm64, outdated runtime", WineEngine::arm64, false, true, true, true, false},
        {"rosetta", WineEngine::rosetta, false, true, true, true, false},
        {"rosetta, sound off", WineEngine::rosetta, false, false, true, false, false},
        {"rosetta, no client fixes", WineEngine::rosetta, false, true, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        freshStart();
        playable(c.engine);
        Settings::shared().setSound(c.sound);
        Settings::shared().setAllowClientFileFixes(c.fixes);
        Settings::shared().setAutoConfirmInstall(false);
        kit::writeFile(resources() + QStringLiteral("/payload/wine-arm64.sha256"), digest + "\n");
        kit::writeFile(support() + QStringLiteral("/wine-arm64/.version"), c.current ? digest.left(12) : QByteArray("aaaaaaaaaaaa"));
        writeAudioPatchStandIn(record);
        QFile::remove(record);
        const QString library = Paths::apps20() + QStringLiteral("/AB/mtgo..tion_1/SharedResources.dll");
        kit::writeFile(library, "MZ patched MacFixAudio");
        kit::writeFile(library + QStringLiteral(".mtgo-orig"), "MZ original");
        kit::writeFile(Paths::apps20() + QStringLiteral("/CD/mtgo..tion_2/SharedResources.dll"), "MZ unpatched");
        const QString config = Paths::apps20() + QStringLiteral("/AB/mtgo..tion_1/MTGO.exe.config");
        kit::writeFile(config, "<add key=\"DisableStylusInput\" value=\"false\"/>");

        Engine::shared().play();
        ASSERT_TRUE(kit::spinUntil([&] { return called(kClickOnceStart); }));
        EXPECT_EQ(QFileInfo::exists(record), c.patches);
        EXPECT_EQ(kit::readFile(library) == "MZ original", c.restores);
        EXPECT_EQ(kit::readFile(config).contains("value=\"true\""), c.fixes);
        QFile::remove(resources() + QStringLiteral("/payload/wine-arm64.sha256"));
    }
}

TEST_F(Launch, ProtectedLaunchFallsBackWhileNoSessionCopyCanBeMade)
{
    playable();
    // Protected mode is available: a profile and a sandbox-exec stand-in.
    kit::writeFile(root() + QStringLiteral("/wine.sb"), "(version 1)\n");
    qputenv("CORVELLE_SANDBOX_PROFILE", QFile::encodeName(root() + QStringLiteral("/wine.sb")));
    tools().add(QStringLiteral("sandbox-exec"));
    kit::HttpTestServer server;   // the manifest check: no client update
    setManifestURL(server.url(QStringLiteral("/patch/mtg/live/client/MTGO.application")));
    Settings::shared().setProtectedMode(true);
    ASSERT_TRUE(Sandbox::wanted());
    // A file where the real folder would be put aside: no copy can be made.
    kit::writeFile(Sandbox::home(), "not a folder");

    Engine& engine = Engine::shared();
    engine.play();
    ASSERT_TRUE(kit::spinUntil([&] { return launchDone(); })) << logMessages().join('\n').toStdString();
    qunsetenv("CORVELLE_SANDBOX_PROFILE");

    EXPECT_FALSE(Settings::shared().protectedMode());
    EXPECT_FALSE(Sandbox::active());
    EXPECT_EQ(engine.notice(), std::optional<QString>(QStringLiteral(
                                   "The game couldn't start in the protected mode. Remote Play is off for now. Press Play to start the game the usual way.")));
    const QStringList log = logMessages();
    EXPECT_TRUE(log.contains(QStringLiteral("protected mode: could not move the game's folder aside (%1)").arg(ENOTDIR)));
    EXPECT_EQ(kit::readFile(Sandbox::home()), "not a folder");
    EXPECT_TRUE(QFileInfo(Paths::prefix()).isDir());
    EXPECT_TRUE(log.contains(QStringLiteral("protected mode: off")));
    EXPECT_EQ(server.count("/patch/mtg/live/client/MTGO.application"), 1);
    // All four tools were built for the session, then the plain start.
    const QStringList seen = wineCalls();
    QStringList compiled;
    for (const QString& call : seen) {
        if (call.startsWith(QStringLiteral("csc.exe")))
            compiled << call.section(QLatin1Char('\\'), -1);
    }
    EXPECT_EQ(compiled, (QStringList{QStringLiteral("LinkDoor.cs"), QStringLiteral("WinPlace.cs"), QStringLiteral("HangWatch.cs"),
                                     QStringLiteral("AutoInstall.cs")}));
    // Then the plain start, with the dock-name variables; the sandbox was
    // only asked whether it can start here, never given a program to run.
    for (const kit::ToolCall& call : tools().calls(QStringLiteral("sandbox-exec")))
        EXPECT_EQ(call.argv.mid(1), QStringList{QStringLiteral("--check")});
    const QString start = QStringLiteral("rundll32.exe dfshim.dll,ShOpenVerbApplication ") + server.url(QStringLiteral("/patch/mtg/live/client/MTGO.application"));
    int starts = 0;
    for (const kit::FakeWineCall& call : calls()) {
        if (describe(call) != start)
            continue;
        ++starts;
        EXPECT_TRUE(call.env.contains(QStringLiteral("LD_PRELOAD")));
    }
    EXPECT_EQ(starts, 1);
}

// A protected launch where the session copy can be made: the copy takes the
// prefix's place, the user folders are closed, the link relay runs, and
// every Wine run from then on goes through the sandbox program with the
// profile and the copy as the prefix.
TEST_F(Launch, AProtectedLaunchRunsOnASessionCopyInTheSandbox)
{
    playable();
    const QString profile = root() + QStringLiteral("/wine.sb");
    kit::writeFile(profile, "proc\n");
    qputenv("CORVELLE_SANDBOX_PROFILE", QFile::encodeName(profile));
    tools().add(QStringLiteral("sandbox-exec"));
    kit::HttpTestServer server;   // the manifest check: no client update
    setManifestURL(server.url(QStringLiteral("/patch/mtg/live/client/MTGO.application")));
    Settings::shared().setProtectedMode(true);
    const QString prefix = Paths::prefix();
    kit::writeFile(prefix + QStringLiteral("/drive_c/real.txt"), "the player's");

    Engine::shared().play();
    const auto started = [&] {
        for (const kit::ToolCall& call : tools().calls(QStringLiteral("sandbox-exec")))
            if (call.argv.contains(QStringLiteral("dfshim.dll,ShOpenVerbApplication")))
                return true;
        return false;
    };
    ASSERT_TRUE(kit::spinUntil(started)) << logMessages().join('\n').toStdString();
    qunsetenv("CORVELLE_SANDBOX_PROFILE");

    EXPECT_TRUE(Sandbox::onCopy());
    EXPECT_EQ(kit::readFile(Sandbox::home() + QStringLiteral("/drive_c/real.txt")), "the player's");
    EXPECT_EQ(kit::readFile(prefix + QStringLiteral("/drive_c/real.txt")), "the player's");
    EXPECT_TRUE(Sandbox::active());
    EXPECT_TRUE(Sandbox::doorsClosed());
    EXPECT_EQ(QFileInfo(Sandbox::userDir() + QStringLiteral("/Documents")).symLinkTarget(), Sandbox::exchange());
    EXPECT_TRUE(LinkDoor::shared().running());
    EXPECT_TRUE(logMessages().contains(QStringLiteral("protected mode: on")));
    // The game's start, as the sandbox program was given it.
    QStringList start;
    for (const kit::ToolCall& call : tools().calls(QStringLiteral("sandbox-exec")))
        if (call.argv.contains(QStringLiteral("dfshim.dll,ShOpenVerbApplication")))
            start = call.argv.mid(1);
    ASSERT_GE(start.size(), 18);
    EXPECT_EQ(start.mid(0, 2), (QStringList{QStringLiteral("-f"), profile}));
    EXPECT_EQ(start[7], QStringLiteral("PREFIX=") + Sandbox::realPath(prefix));
    EXPECT_EQ(start[18], Paths::gameWine());
    LinkDoor::shared().stop();
}

TEST_F(Launch, ASessionCopyThatCannotBeClearedFailsTheLaunch)
{
    playable();
    QDir().mkpath(Sandbox::home());
    // A process of the session that no signal ends keeps the copy in use.
    kit::FakeProcessTable table;
    table.install();
    table.setSignalsEnd(false);
    table.add("C:\\windows\\system32\\winedevice.exe", Paths::prefix() + QStringLiteral("/drive_c/windows/system32/winedevice.exe"));
    Engine& engine = Engine::shared();
    engine.play();
    ASSERT_TRUE(kit::spinUntil([&] { return engine.phase().is(Phase::Kind::failed); }));
    EXPECT_EQ(engine.phaseMessage(), Engine::copyStuck);
    EXPECT_TRUE(logMessages().contains(QStringLiteral("protected mode: a process of the session would not stop")));
    EXPECT_TRUE(Sandbox::onCopy());
    EXPECT_EQ(wineCalls(), QStringList());
    const QList<kit::FakeWineCall> all = calls();
    EXPECT_TRUE(std::any_of(all.begin(), all.end(), [](const kit::FakeWineCall& c) {
        return c.program == QLatin1String("wineserver") && c.args == QStringList{QStringLiteral("-k")};
    }));
}

TEST_F(Launch, ProtectedStartCheck)
{
    playable();
    FakeClock clock;
    Clock::install(&clock);
    kit::FakeProcessTable table;
    table.install();
    Engine& engine = Engine::shared();
    const auto check = [&] { return result(engine.checkProtectedStart()); };
    const QString windows = root() + QStringLiteral("/windows");

    // Not protected, or not yet seen: nothing to check.
    engine.setProtectedSince(clock.now());
    EXPECT_EQ(check(), false);
    Sandbox::setActive(true);
    engine.setProtectedSince(std::nullopt);
    EXPECT_EQ(check(), false);

    // A window of one of the runtime's programs shows after 119 seconds.
    engine.setProtectedSince(clock.now());
    const pid_t program = table.add("C:\\windows\\explorer.exe", Paths::gameWine());
    kit::writeFile(windows, "");
    clock.advance(std::chrono::seconds(119));
    EXPECT_EQ(check(), false);
    kit::writeFile(windows, QByteArray::number(program) + " 0 0 800 600\n");
    EXPECT_EQ(check(), false);
    EXPECT_TRUE(logMessages().contains(QStringLiteral("protected mode: game window on screen 119 s after the game process appeared")));
    EXPECT_EQ(engine.protectedSince(), std::nullopt);
    clock.advance(std::chrono::seconds(100));
    EXPECT_EQ(check(), false);

    // No window: exactly 120 seconds is still in time, 121 is not.
    kit::writeFile(windows, "");
    Settings::shared().setProtectedMode(true);
    engine.setPhase(Phase::Kind::running);
    engine.setProtectedSince(clock.now());
    clock.advance(std::chrono::seconds(120));
    EXPECT_EQ(check(), false);
    clock.advance(std::chrono::seconds(1));
    EXPECT_EQ(check(), true);
    EXPECT_TRUE(engine.phase().is(Phase::Kind::ready));
    EXPECT_FALSE(Settings::shared().protectedMode());
    EXPECT_EQ(engine.protectedSince(), std::nullopt);
    EXPECT_TRUE(engine.notice().has_value());
    EXPECT_TRUE(logMessages().contains(
        QStringLiteral("protected mode: no game window after 120 s; game stopped, the player starts it the usual way")));
    // The sandbox switch is left for the next session entry.
    EXPECT_TRUE(Sandbox::active());

    // The game runs in the sandbox: as the table says, whatever process of
    // the machine has that id.
    engine.setPhase(Phase::Kind::running);
    engine.setProtectedSince(clock.now());
    const pid_t game = table.add("C:\\users\\me\\AppData\\Local\\Apps\\2.0\\X\\mtgo..tion_1\\MTGO.exe");
    table.setSandboxed(game, true);
    EXPECT_EQ(check(), false);
    EXPECT_EQ(engine.protectedSince(), clock.now());

    // The game runs outside the profile.
    table.setSandboxed(game, false);
    EXPECT_EQ(check(), true);
    EXPECT_TRUE(logMessages().contains(
        QStringLiteral("protected mode: the game runs outside the profile; game stopped, the player starts it the usual way")));
    EXPECT_TRUE(engine.phase().is(Phase::Kind::ready));
    Clock::install(nullptr);
}

// A Play that does not come from the ready screen (a user action, a Remote
// Play request) while the game's Wine is missing ends at once with the
// reason, before any script or Wine run.
TEST_F(Launch, ALaunchWithoutTheGameFailsAtOnce)
{
    playable();
    ASSERT_TRUE(QFile::remove(Paths::gameWine()));
    Engine& engine = Engine::shared();
    engine.play();
    ASSERT_TRUE(kit::spinUntil([&] { return engine.phase().is(Phase::Kind::failed); })) << logMessages().join('\n').toStdString();
    EXPECT_EQ(engine.phaseMessage(), QStringLiteral("Could not start: MTGO is not installed yet."));
    EXPECT_TRUE(logMessages().contains(QStringLiteral("launch: the game is not installed; nothing to start")));
    EXPECT_EQ(phases(), (QStringList{QStringLiteral("phase → launching"), QStringLiteral("phase → failed")}));
    EXPECT_TRUE(calls().isEmpty());
    EXPECT_FALSE(engine.monitorRunning());
}
