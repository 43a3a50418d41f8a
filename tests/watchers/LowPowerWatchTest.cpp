// The Low Power watcher with the firmware's platform profile as a file of
// the test's: the change notices, the warnings once per game, the event once
// per run, turning the mode off through the administrator runner and the
// power settings.

#include "tests/watchers/WatchersFixture.h"

#include "Engine/Engine.h"
#include "Watchers/LowPowerWatch.h"
#include "platform/Dock.h"

using namespace watchers;
using namespace std::chrono_literals;

namespace {

const QString kWarning =
    QStringLiteral("Low Power Mode is on, so MTGO may feel slow. You can turn it off in Corvelle.");

class LowPowerWatchTest : public WatchersTest {
protected:
    void SetUp() override
    {
        WatchersTest::SetUp();
        setPlatformProfile("balanced");
    }

    // Changes the mode and waits until the watcher has noticed.
    void switchTo(bool lowPower)
    {
        setPlatformProfile(lowPower ? "low-power" : "balanced");
        ASSERT_TRUE(waitFor([lowPower] { return LowPowerWatch::shared().on() == lowPower; }));
        settle();
    }
    static QStringList isOnLines() { return logMessages().filter(QStringLiteral("Low Power Mode is on")); }
    static void playing() { Engine::shared().setPhase(Phase::Kind::running); }
    static int warnings() { return static_cast<int>(notifications().count(kWarning)); }
};

} // namespace

TEST_F(LowPowerWatchTest, AlreadyOnWhenCreatedIsRecordedButNotWarnedOutsideAGame)
{
    setPlatformProfile("low-power");
    EXPECT_TRUE(LowPowerWatch::shared().on());
    settle();
    EXPECT_EQ(isOnLines().size(), 1);
    EXPECT_EQ(events(QStringLiteral("low_power")).size(), 1);
    EXPECT_EQ(warnings(), 0);
    EXPECT_EQ(platform::dockBadge(), QString());

    // Already on when a game starts: only a change warns.
    playing();
    LowPowerWatch::shared().gameStarted();
    LowPowerWatch::shared().refresh();
    settle();
    EXPECT_EQ(warnings(), 0);
    EXPECT_EQ(isOnLines().size(), 1);
}

TEST_F(LowPowerWatchTest, SwitchedOnDuringAGameWarnsOncePerGame)
{
    LowPowerWatch& watch = LowPowerWatch::shared();
    EXPECT_FALSE(watch.on());
    playing();
    watch.gameStarted();
    switchTo(true);
    EXPECT_EQ(warnings(), 1);
    EXPECT_EQ(platform::dockBadge(), QStringLiteral("!"));
    EXPECT_TRUE(desktopRecord().contains(QStringLiteral("attention informational")));

    // Off again: published, nothing else.
    const QStringList logBefore = logMessages();
    switchTo(false);
    EXPECT_EQ(logMessages(), logBefore);

    // On again in the same game: logged, not warned.
    switchTo(true);
    EXPECT_EQ(isOnLines().size(), 2);
    EXPECT_EQ(warnings(), 1);

    // The next game warns again; the event stays once per run.
    switchTo(false);
    watch.gameStarted();
    switchTo(true);
    EXPECT_EQ(warnings(), 2);
    EXPECT_EQ(isOnLines().size(), 3);
    EXPECT_EQ(events(QStringLiteral("low_power")).size(), 1);

    // Outside a game nothing is warned.
    switchTo(false);
    watch.gameStarted();
    Engine::shared().setPhase(Phase::Kind::ready);
    switchTo(true);
    EXPECT_EQ(warnings(), 2);
}

TEST_F(LowPowerWatchTest, TurningOffRunsTheAdministratorCommandOnce)
{
    tools().add(QStringLiteral("pkexec"));
    tools().script(QStringLiteral("pkexec"), QStringLiteral("exit 0"));
    setPlatformProfile("low-power");
    const qsizetype callsBefore = tools().calls(QStringLiteral("pkexec")).size();
    LowPowerWatch& watch = LowPowerWatch::shared();
    ASSERT_TRUE(watch.on());
    watch.turnOff();
    watch.turnOff();   // pressed twice
    EXPECT_TRUE(watch.busy());
    // The runner answered: the half-second pause is all that is left.
    ASSERT_TRUE(waitFor([this] { return clock->pending() == 1; }));
    EXPECT_TRUE(watch.busy());
    clock->advance(499ms);
    EXPECT_TRUE(watch.busy());
    clock->advance(1ms);
    EXPECT_FALSE(watch.busy());
    const auto calls = tools().calls(QStringLiteral("pkexec"));
    ASSERT_EQ(calls.size(), callsBefore + 1);
    EXPECT_EQ(calls.last().argv.mid(1), (QStringList{QStringLiteral("/usr/bin/powerprofilesctl"), QStringLiteral("set"),
                                                 QStringLiteral("balanced")}));
    EXPECT_EQ(logMessages().filter(QStringLiteral("Low Power Mode off")),
              QStringList{QStringLiteral("Low Power Mode off: done")});
    EXPECT_EQ(events(QStringLiteral("low_power_off")).size(), 1);
    EXPECT_TRUE(watch.on());   // the stand-in changed nothing: the mode is read anew
}

TEST_F(LowPowerWatchTest, ARefusedTurnOffIsLoggedAndChangesNothing)
{
    tools().add(QStringLiteral("pkexec"));
    tools().script(QStringLiteral("pkexec"), QStringLiteral("exit 126"));
    ScopedEnv simulate("MTGO_SIMULATE_LOW_POWER", QByteArray("0"));
    const qsizetype callsBefore = tools().calls(QStringLiteral("pkexec")).size();
    LowPowerWatch& watch = LowPowerWatch::shared();
    EXPECT_TRUE(watch.on());   // simulated, whatever the system says
    watch.turnOff();
    ASSERT_TRUE(waitFor([this] { return clock->pending() == 1; }));
    clock->advance(500ms);
    EXPECT_FALSE(watch.busy());
    EXPECT_TRUE(watch.on());
    EXPECT_EQ(tools().calls(QStringLiteral("pkexec")).size(), callsBefore + 1);
    EXPECT_EQ(logMessages().filter(QStringLiteral("Low Power Mode off")),
              QStringList{QStringLiteral("Low Power Mode off: cancelled or failed")});
    EXPECT_TRUE(events(QStringLiteral("low_power_off")).isEmpty());
}

TEST_F(LowPowerWatchTest, SimulatedLowPowerIsOnOnceAndWarnsOnceWhilePlaying)
{
    ScopedEnv simulate("MTGO_SIMULATE_LOW_POWER", QByteArray());
    playing();
    LowPowerWatch& watch = LowPowerWatch::shared();
    EXPECT_TRUE(watch.on());
    settle();
    // Created while the game runs: the mode came on, so this game is warned.
    EXPECT_EQ(warnings(), 1);
    setPlatformProfile("low-power");
    watch.refresh();
    setPlatformProfile("balanced");
    watch.refresh();
    settle();
    EXPECT_TRUE(watch.on());
    EXPECT_EQ(isOnLines().size(), 1);
    EXPECT_EQ(warnings(), 1);
}

TEST_F(LowPowerWatchTest, TheSettingsOpenerIsTheDesktopsPowerPane)
{
    LowPowerWatch& watch = LowPowerWatch::shared();
    watch.openBatterySettings();
    EXPECT_EQ(logMessages().filter(QStringLiteral("Low Power Mode settings")),
              QStringList{QStringLiteral("Low Power Mode settings: no power settings program to open")});

    tools().add(QStringLiteral("systemsettings"));
    watch.openBatterySettings();
    ASSERT_TRUE(waitFor([] { return !tools().calls(QStringLiteral("systemsettings")).isEmpty(); }));
    EXPECT_EQ(tools().calls(QStringLiteral("systemsettings"))[0].argv.mid(1),
              QStringList{QStringLiteral("kcm_powerdevilprofilesconfig")});

    tools().add(QStringLiteral("gnome-control-center"));
    watch.openBatterySettings();
    ASSERT_TRUE(waitFor([] { return !tools().calls(QStringLiteral("gnome-control-center")).isEmpty(); }));
    EXPECT_EQ(tools().calls(QStringLiteral("gnome-control-center"))[0].argv.mid(1), QStringList{QStringLiteral("power")});
    EXPECT_EQ(tools().calls(QStringLiteral("systemsettings")).size(), 1);
}
