#pragma once
// The game monitor's component tests: the launch tests' world (a support
// folder the launcher can play from with the recording fake Wine) on the
// fake clock and a fake process table, with the monitor's calls into its
// neighbours (events, watchers, Remote Play, updater, review prompt, window
// control, helper tools, keep-awake) and the phase changes recorded in one
// list, in order.

#include "tests/launch/LaunchFixture.h"

#include "Clock.h"
#include "Engine/Engine.h"
#include "Engine/GameMonitor.h"
#include "tests/kit/Coro.h"
#include "tests/kit/FakeProcessTable.h"
#include "tests/kit/Printers.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>

namespace monitortest {

// Command lines as Wine shows the processes the monitor looks for.
extern const QByteArray kGame;
extern const QByteArray kService;
extern const QByteArray kNativeImages;

// The stored play time as a new reader of the settings file sees it.
double storedPlaySeconds();

class MonitorTest : public launchtest::LaunchTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // A new engine and settings on the same clock and process table, with
    // a playable support folder and the neighbours recorded (for tests that
    // go through several cases).
    void fresh();

    Engine& engine() { return Engine::shared(); }
    GameMonitor& monitor() { return Engine::shared().monitor(); }

    // The state right after the launch's game start: phase launching, the
    // monitor started; the record emptied.
    void startLaunch();
    // Moves the clock by n passes (2 s each); every pass that falls due runs.
    void passes(int n = 1);
    void advance(std::chrono::milliseconds by) { clock.advance(by); }
    // Waits until a pass is in its pause between ending the Wine server and
    // starting the game again, and lets the pause pass.
    void pauseEnds();
    // The game appears and the next pass sees it first; returns its pid.
    pid_t seeGame(qint64 residentBytes = 0);

    // The record from the first entry that begins with head on.
    QStringList effectsFrom(const QString& head) const;
    QStringList eventNames() const;
    // The properties of the last event of that name.
    Props lastEvent(const QString& name) const;
    int killsOf(pid_t pid) const;
    // Calls of the fake wineserver with "-k".
    int wineserverKills() const;

    FakeClock clock;
    kit::FakeProcessTable table;
    QStringList effects;
    QList<std::pair<QString, Props>> events;
    // What Remote Play answers for "approved before".
    bool approvedBefore = false;
};

} // namespace monitortest
