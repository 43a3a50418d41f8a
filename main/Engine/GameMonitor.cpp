/*
 * Polls for the game process once per pass interval and turns what it finds into launcher state,
 * from the first sight of the game to the end of its session. start() launches one coroutine loop;
 * after each sleep, onePass() routes to the click-once watch, firstSight(), the in-game checks or
 * endOfSession(), and a result of Next::end stops the loop. m_gameSeen decides between those
 * routes and is shared with the engine and the freeze watch. Stopping raises m_generation, so a
 * coroutine that resumes afterwards finds its MonitorPass no longer live and must return without
 * further changes.
 */
#include "Engine/GameMonitor.h"

#include "Brand.h"
#include "Clock.h"
#include "Engine/Engine.h"
#include "Localisation.h"
#include "Paths.h"
#include "Protected/Sandbox.h"
#include "RemoteBeta/RemoteHelper.h"
#include "Settings.h"
#include "Shell.h"
#include "platform/ProcessTable.h"
#include "Updates/ReviewPrompt.h"
#include "Updates/Updater.h"
#include "Watchers/LowPowerWatch.h"
#include "Watchers/MemoryWatch.h"
#include "Watchers/WindowTrace.h"
#include "WindowControl.h"
#include "platform/IdleSleep.h"

#include <algorithm>
#include <cmath>

namespace {
// The hold's reason as the system's list of holds shows it.
const QString kKeepAwakeWhy = QStringLiteral("MTGO is running");
} // namespace

// Regular expressions in raw strings: the doubled backslash matches one path separator, and the
// escaped dot matches only a dot.
const QString GameMonitor::nativeImageService = QStringLiteral(R"(Framework\\v4\.0\.30319\\mscorsvw\.exe)");
const QString GameMonitor::clickOnceService = QStringLiteral(R"(\\dfsvc\.exe)");

// Asked after a wait, before members are touched again. The null test comes first because the
// monitor may have gone while the coroutine slept.
bool MonitorPass::live() const
{
    return monitor && monitor->current(generation);
}

GameMonitor::GameMonitor(Engine& engine)
    : m_engine(engine), m_gameStartedAt(Clock::get().now()), m_clickOnce(*this), m_freeze(*this)
{
    // Set in the body, since the table keeps the address of m_freeze, a member of this object.
    m_neighbours = realNeighbours();
}

GameMonitor::~GameMonitor()
{
    // Retires the loop and cancels its sleep while the members it uses still exist.
    stop();
}

// The monitor's calls to the application's shared objects, as a table of functions. Each shared()
// is looked up when its entry is called, not when the table is built.
GameMonitor::Neighbours GameMonitor::realNeighbours()
{
    Neighbours n;
    n.track = [](const QString& name, const Props& props) { Analytics::shared().track(name, props); };
    n.flushEvents = [] { Analytics::shared().flush(); };
    n.memoryCheck = [](bool gameRunning) { MemoryWatch::shared().check(gameRunning); };
    n.memoryClear = [] { MemoryWatch::shared().clear(); };
    n.lowPowerGameStarted = [] { LowPowerWatch::shared().gameStarted(); };
    n.windowTraceStart = [] { WindowTrace::shared().start(); };
    n.windowTraceStop = [] { WindowTrace::shared().stop(); };
    n.reviewGameStarted = [] { ReviewPrompt::shared().noteGameStarted(); };
    n.reviewGameEnded = [](double seconds) { ReviewPrompt::shared().gameEnded(seconds); };
    n.updaterGameEnded = [] { Updater::shared().gameEnded(); };
    n.remoteApprovedBefore = [] { return RemoteHelper::shared().approvedBefore(); };
    n.remoteStop = [](const QString& why) { RemoteHelper::shared().stop(why); };
    n.launcherHidden = [] { WindowControl::gameStarted(); };
    n.launcherShown = [] { WindowControl::showLauncher(); };
    n.warn = [](const QString& text) { WindowControl::warn(text); };
    // Raw pointers go into the lambdas below, so neither this table nor a copy of it may be called
    // once the engine or this monitor is gone.
    Engine* engine = &m_engine;
    n.quit = [engine] { Q_EMIT engine->quitRequested(); };
    FreezeWatch* freeze = &m_freeze;
    n.startHangWatch = [freeze] { freeze->startHangWatch(); };
    n.startWindowPlace = [freeze] { freeze->startWindowPlace(); };
    // A hold that cannot be had is one log line, not a notice.
    n.keepAwake = [](pid_t game) {
        platform::preventIdleSleepWhileRunning(game, Brand::name(), kKeepAwakeWhy, [](const QString& reason) {
            Shell::log(QStringLiteral("keep awake: no idle-sleep hold while MTGO runs (") + reason + QLatin1Char(')'));
        });
    };
    return n;
}

// ---- the loop ----------------------------------------------------------------

void GameMonitor::start()
{
    stop();
    ++m_generation;
    m_active = true;
    m_counter = 0;
    m_wake = new CancelToken();
    m_wake->setParent(this);
    // Not awaited: the task runs up to its first sleep, then control returns here and the loop
    // goes on by itself.
    loop(MonitorPass{this, m_generation}, m_wake);
}

void GameMonitor::stop()
{
    // Raised before the cancel below, so a coroutine woken by it already finds its pass dead.
    // Calling stop() twice does no harm.
    ++m_generation;
    m_active = false;
    if (m_wake) {
        m_wake->cancel();
        // Deleted later rather than at once, because a coroutine woken by the cancel may still be
        // using the token.
        m_wake->deleteLater();
        m_wake.clear();
    }
}

// A loop may stop only its own generation; without this test an old loop finishing late would stop
// its successor.
void GameMonitor::ended(quint64 generation)
{
    if (current(generation))
        stop();
}

// Clears what is remembered per launch, which allows one client-fix restart again. The loop itself
// is not started here.
void GameMonitor::newLaunch()
{
    stop();
    m_gameSeen = false;
    m_clientFixRestarted = false;
    m_clickOnce.newLaunch();
}

// Gives up a start only while the loop is active and the game has not been seen; otherwise it
// changes nothing and returns false.
bool GameMonitor::abandonStart()
{
    if (!m_active || m_gameSeen)
        return false;
    stop();
    m_engine.setPhase(Phase::Kind::ready);
    // A freeze restart under way had the window trace running.
    m_neighbours.windowTraceStop();
    return true;
}

// Sleeps first, so the first pass comes one interval after start(). It reaches the monitor through
// the pass it holds by value, never through members, since the monitor may be destroyed during a
// wait.
QCoro::Task<> GameMonitor::loop(MonitorPass pass, QPointer<CancelToken> wake)
{
    for (;;) {
        if (!pass.live())
            co_return;
        const std::chrono::milliseconds interval = passInterval;
        // A wait cut short by a stop ends the loop just below.
        co_await Clock::get().sleep(interval, wake);
        if (!pass.live())
            co_return;
        const Next next = co_await pass.monitor->onePass(pass);
        if (!pass.live())
            co_return;
        if (next == Next::end) {
            pass.monitor->ended(pass.generation);
            co_return;
        }
    }
}

QCoro::Task<> GameMonitor::pause()
{
    // The loop's own token, so stop() cuts this pause short too. Callers must therefore test the
    // pass afterwards.
    const QPointer<CancelToken> wake = m_wake;
    const std::chrono::milliseconds duration = restartPause;
    co_await Clock::get().sleep(duration, wake);
}

// Uses no monitor state, so the freeze watch can await it as well. The -k option ends the running
// wineserver of the prefix, and with it the Wine processes attached to it.
QCoro::Task<> GameMonitor::endWineServer()
{
    const QString server = Paths::gameWineserver();
    const QStringList args{QStringLiteral("-k")};
    const Shell::Env env = Shell::wineEnv();
    co_await Shell::run(server, args, env, false);
}

// ---- one pass ----------------------------------------------------------------

QCoro::Task<GameMonitor::Next> GameMonitor::onePass(MonitorPass pass)
{
    Engine& engine = m_engine;
    // The number of this pass. It reaches m_counter only on the paths that go on counting; a
    // restart or a given-up start stores 0 instead, which begins the periodic checks anew.
    const int n = m_counter + 1;
    bool running = false;
    {
        // The queries of this part of the pass share one reading of the
        // process table; nothing in it waits.
        const platform::SharedWalk walk;
        Shell::pkill(nativeImageService);
        running = Shell::isRunning(Paths::gameProcess);
        if (running && m_gameSeen) {
            if (n % longSessionEvery == 0)
                m_freeze.checkLongSession();
            // Tested again because the long-session check calls out to the engine and the
            // neighbours. Play time grows by a fixed amount per pass, not by the clock.
            if (m_gameSeen)
                engine.countPlayTime(playSecondsPerPass);
        }
        if (n % traceTrimEvery == 0 && Settings::shared().detailedLogs())
            FreezeWatch::trimTraceLogInBackground(Engine::traceLog());
        // A game that runs but has not had its first sight is reported as not running.
        if (n % memoryCheckEvery == 0)
            m_neighbours.memoryCheck(running && m_gameSeen);
    }

    // Only a game that was seen can end a session; one that is still starting goes to the
    // click-once watch below.
    if (!running && m_gameSeen) {
        const Next next = co_await endOfSession(pass);
        co_return next;
    }
    if (!running) {
        const bool goOn = co_await m_clickOnce.watch(n, pass);
        co_return goOn ? Next::goOn : Next::end;
    }
    if (m_gameSeen) {
        const bool gaveUp = co_await engine.checkProtectedStart();
        // The value returned for a dead pass has no effect: loop() tests the pass before it looks
        // at the result.
        if (!pass.live())
            co_return Next::goOn;
        if (gaveUp) {
            m_counter = 0;
            co_return Next::goOn;
        }
        if (m_gameSeen) {
            const bool restarted = co_await m_freeze.checkHealth(pass);
            if (!pass.live())
                co_return Next::goOn;
            if (restarted) {
                // The freeze watch has cleared m_gameSeen, so the restarted game goes through
                // firstSight() again.
                m_counter = 0;
                co_return Next::goOn;
            }
        }
        if (m_gameSeen) {
            m_counter = n;
            co_return Next::goOn;
        }
        // Another action cleared the sight while a check waited: the game
        // that runs now is a first sight.
    }
    co_await firstSight(n, pass);
    co_return Next::goOn;
}

bool GameMonitor::clientFixPending() const
{
    const Settings& settings = Settings::shared();
    // Without the sound fix's tool there is nothing to restart for.
    if (settings.engine() == WineEngine::rosetta && settings.sound() && settings.allowClientFileFixes() &&
        Engine::audioPatchInstalled()) {
        // Files already tried don't count: with a and b needing the patch and a tried, b still
        // makes the fix pending; with both tried, neither does.
        const QSet<QString>& tried = m_engine.audioPatchTried();
        const QStringList files = m_engine.needsAudioPatch();
        if (std::any_of(files.begin(), files.end(), [&tried](const QString& f) { return !tried.contains(f); }))
            return true;
    }
    // Asked whatever the Wine engine or the sound setting.
    return m_engine.userDataMigrationPending();
}

QCoro::Task<> GameMonitor::firstSight(int n, MonitorPass pass)
{
    Engine& engine = m_engine;
    m_counter = n;
    // A pending client fix restarts the game once; its next appearance is
    // a first sight again. Once per launch: a fix that fails does not
    // restart the game for ever.
    if (!m_clientFixRestarted && clientFixPending()) {
        // Set before the waits, so a later pass can't begin a second restart. m_gameSeen stays
        // false here, so the game's disappearance isn't taken for the end of a session.
        m_clientFixRestarted = true;
        const bool migrate = engine.userDataMigrationPending();
        co_await clientFixRestart(migrate, pass);
        co_return;
    }

    const QDateTime now = Clock::get().now();
    m_gameSeen = true;
    // Without an active sandbox the time is cleared, so none is left over from an earlier session.
    engine.setProtectedSince(Sandbox::active() ? std::optional<QDateTime>(now) : std::nullopt);
    m_gameStartedAt = now;
    // Clamped at zero in case the clock was set back, then cut to whole seconds: 12,900 ms gives
    // 12.
    const qint64 waited = std::max<qint64>(engine.launchStartedAt().msecsTo(now), 0) / 1000;
    m_neighbours.track(QStringLiteral("game_started"), {{QStringLiteral("seconds_to_start"), waited}});
    m_neighbours.reviewGameStarted();
    m_freeze.sessionStarted();
    m_neighbours.memoryClear();
    m_neighbours.lowPowerGameStarted();
    Shell::pkill(clickOnceService);
    m_neighbours.startHangWatch();
    m_neighbours.startWindowPlace();
    m_neighbours.windowTraceStart();
    if (Settings::shared().keepAwake()) {
        // The game may have exited since the process check; without a pid no hold is requested.
        if (const std::optional<pid_t> game = Shell::pid(Paths::gameProcess))
            m_neighbours.keepAwake(*game);
    }
    engine.setPhase(Phase::Kind::running);
    m_neighbours.launcherHidden();
}

// The game and its Wine server are ended before any file is changed. The pass is tested after each
// wait, so a stop in between leaves the game closed instead of starting it again.
QCoro::Task<> GameMonitor::clientFixRestart(bool migrate, MonitorPass pass)
{
    Engine& engine = m_engine;
    engine.setStepText(L(QStringLiteral("Enabling sound for the new MTGO version (one restart)…")));
    Shell::pkill(Paths::gameProcess);
    co_await endWineServer();
    if (!pass.live())
        co_return;
    co_await pause();
    if (!pass.live())
        co_return;
    // Read again here, since the setting may have changed during the waits.
    if (Settings::shared().sound()) {
        co_await engine.patchAudio();
        if (!pass.live())
            co_return;
    }
    if (migrate)
        engine.migrateUserData();
    engine.startGame();
}

// ---- the end of a session ------------------------------------------------------

QCoro::Task<GameMonitor::Next> GameMonitor::endOfSession(MonitorPass pass)
{
    Engine& engine = m_engine;
    Settings& settings = Settings::shared();
    // Whole minutes are reported: 5,430 seconds count as 90.
    const qint64 played = std::max<qint64>(m_gameStartedAt.msecsTo(Clock::get().now()), 0) / 1000;
    m_neighbours.track(QStringLiteral("game_ended"), {{QStringLiteral("minutes"), played / 60}});
    m_neighbours.flushEvents();
    co_await endWineServer();
    if (!pass.live())
        co_return Next::end;
    if (Sandbox::onCopy()) {
        // The Wine session is stopped before the copy it runs on is left.
        co_await Shell::stopWineSession();
        if (!pass.live())
            co_return Next::end;
        co_await engine.leaveSessionCopy();
        if (!pass.live())
            co_return Next::end;
    }
    // Cleared only after the waits above; until then abandonStart() refuses to act.
    m_gameSeen = false;
    engine.setPhase(Phase::Kind::ready);
    m_neighbours.windowTraceStop();
    // Nothing of the session's play time waits for the next store.
    engine.storePlayTime();

    // A requested restart returns before the remote-play, notice and renderer steps, so a short
    // session ended this way never switches the renderer.
    if (m_restartPending) {
        m_restartPending = false;
        engine.play();
        co_return Next::end;
    }
    if (settings.protectedMode() && !settings.keepRemoteOn()) {
        Shell::log(QStringLiteral("remote play: off with the game"));
        settings.setRemoteOffWithGame(m_neighbours.remoteApprovedBefore());
        settings.setProtectedMode(false);
        m_neighbours.remoteStop(QStringLiteral("game"));
    }
    m_freeze.clearSessionNotice();

    // Measured anew, so it includes the time spent ending Wine above.
    const double seconds = std::max<qint64>(m_gameStartedAt.msecsTo(Clock::get().now()), 0) / 1000.0;
    const RenderMode render = settings.render();
    // A session on software rendering takes this branch however short it was, as there is no
    // further renderer to fall back to.
    if (seconds >= shortSessionSeconds || render == RenderMode::software) {
        if (settings.quitWithGame()) {
            m_neighbours.quit();
            co_return Next::end;
        }
        m_neighbours.launcherShown();
        m_neighbours.updaterGameEnded();
        const double again = std::max<qint64>(m_gameStartedAt.msecsTo(Clock::get().now()), 0) / 1000.0;
        m_neighbours.reviewGameEnded(again);
        co_return Next::end;
    }
    // Closed right after its start on a GPU renderer: taken as a renderer
    // failure.
    Shell::log(QStringLiteral("game exited after ") + QString::number(static_cast<qint64>(seconds)) + QStringLiteral("s on ") +
               RenderModes::rawValue(render) + QStringLiteral(" → software"));
    // The fallback can't repeat by itself: the next session on this setting takes the branch
    // above. This path ignores quitWithGame, so the launcher stays open to show the notice.
    settings.setRender(RenderMode::software);
    engine.setNotice(L(QStringLiteral(
        "MTGO closed right after starting in GPU mode, so we switched to software rendering. Press Play again.")));
    m_neighbours.launcherShown();
    m_neighbours.updaterGameEnded();
    co_return Next::end;
}
