#pragma once
// The game monitor: follows one game session from the game start through
// ClickOnce until the game's process has ended and the launcher is ready
// again. One loop: a 2-second wait, then one pass, then the next wait; a
// pass never overlaps another. Each pass ends the .NET native-image service,
// counts play time, runs the periodic checks (memory every 5th pass, the
// trace log every 15th, the session length every 30th), notices the game's
// first appearance and its end, and watches ClickOnce while the game has not
// appeared (ClickOnceWatch). The checks while the game runs are in
// FreezeWatch.
//
// Every loop has a generation. Stopping or replacing the monitor moves the
// generation on, and every part of a pass looks at it after each of its
// suspensions: a monitor that was stopped or replaced never runs another
// pass and never acts on what it was waiting for.
//
// Engine owns one and fronts it; the session's state lives here.

#include "Analytics.h"
#include "Engine/ClickOnceWatch.h"
#include "Engine/FreezeWatch.h"
#include "Engine/MonitorPass.h"

#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QCoroTask>

#include <chrono>
#include <functional>
#include <sys/types.h>

class CancelToken;
class Engine;

class GameMonitor : public QObject {
    Q_OBJECT
public:
    // What the monitor calls outside the engine: usage events, the watchers,
    // Remote Play, the updater, the review prompt, the window control, the
    // helper tools and the keep-awake hold. realNeighbours() are the real
    // ones; component tests put recorders in their place to see the order.
    struct Neighbours {
        std::function<void(const QString& name, const Props& props)> track;
        std::function<void()> flushEvents;
        std::function<void(bool gameRunning)> memoryCheck;
        std::function<void()> memoryClear;
        std::function<void()> lowPowerGameStarted;
        std::function<void()> windowTraceStart;
        std::function<void()> windowTraceStop;
        std::function<void()> reviewGameStarted;
        std::function<void(double sessionSeconds)> reviewGameEnded;
        std::function<void()> updaterGameEnded;
        std::function<bool()> remoteApprovedBefore;
        std::function<void(const QString& why)> remoteStop;
        std::function<void()> launcherHidden;   // the game started
        std::function<void()> launcherShown;
        std::function<void(const QString& text)> warn;
        std::function<void()> quit;
        std::function<void()> startHangWatch;
        std::function<void()> startWindowPlace;
        // Holds the machine out of idle sleep until the process ends.
        std::function<void(pid_t game)> keepAwake;
    };

    // The .NET native-image service and the ClickOnce service inside Wine
    // (extended regular expressions over full command lines).
    static const QString nativeImageService;
    static const QString clickOnceService;
    static constexpr std::chrono::milliseconds passInterval{2000};
    // Between ending the Wine server and starting the game again.
    static constexpr std::chrono::milliseconds restartPause{1500};
    static constexpr double playSecondsPerPass = 2.0;
    static constexpr int memoryCheckEvery = 5;
    static constexpr int traceTrimEvery = 15;
    static constexpr int longSessionEvery = 30;
    // A session shorter than this on a GPU renderer switches to software.
    static constexpr double shortSessionSeconds = 60.0;

    explicit GameMonitor(Engine& engine);
    ~GameMonitor() override;

    // Replaces a running loop by a new one and returns at once.
    void start();
    // Ends the loop; a pass that waits for something does nothing more.
    void stop();
    bool running() const { return m_active; }

    // Play's resets: the game not seen, the ClickOnce watch's counters, the
    // client-fix restart allowed again. Ends a loop that still runs: the new
    // launch starts its own monitor with its game start.
    void newLaunch();
    // Stop while the game start is under way (the game not seen yet): ends
    // the loop and puts the launcher back to ready; false when no start was
    // under way.
    bool abandonStart();

    bool gameSeen() const { return m_gameSeen; }
    void setGameSeen(bool seen) { m_gameSeen = seen; }
    QDateTime gameStartedAt() const { return m_gameStartedAt; }
    bool restartPending() const { return m_restartPending; }
    void setRestartPending(bool pending) { m_restartPending = pending; }
    int passCounter() const { return m_counter; }
    void setPassCounter(int counter) { m_counter = counter; }

    ClickOnceWatch& clickOnce() { return m_clickOnce; }
    FreezeWatch& freeze() { return m_freeze; }
    Engine& engine() { return m_engine; }
    const Neighbours& neighbours() const { return m_neighbours; }
    Neighbours realNeighbours();
    void setNeighboursForTests(Neighbours neighbours) { m_neighbours = std::move(neighbours); }

    // Whether a pass of this generation may still act.
    bool current(quint64 generation) const { return m_active && generation == m_generation; }
    // Waits restartPause; a stop cuts it short.
    QCoro::Task<> pause();
    // Ends the Wine server ("wineserver -k") and waits for it; its output
    // and status are ignored.
    static QCoro::Task<> endWineServer();

private:
    enum class Next { goOn, end };

    QCoro::Task<> loop(MonitorPass pass, QPointer<CancelToken> wake);
    QCoro::Task<Next> onePass(MonitorPass pass);
    QCoro::Task<> firstSight(int n, MonitorPass pass);
    QCoro::Task<> clientFixRestart(bool migrate, MonitorPass pass);
    QCoro::Task<Next> endOfSession(MonitorPass pass);
    bool clientFixPending() const;
    void ended(quint64 generation);

    Engine& m_engine;
    Neighbours m_neighbours;
    quint64 m_generation = 0;
    bool m_active = false;
    // Wakes the loop's wait and the pauses of a pass when the loop ends.
    QPointer<CancelToken> m_wake;
    int m_counter = 0;
    bool m_gameSeen = false;
    QDateTime m_gameStartedAt;
    bool m_restartPending = false;
    // The client-fix restart ran in this launch (it runs once per launch).
    bool m_clientFixRestarted = false;
    ClickOnceWatch m_clickOnce;
    FreezeWatch m_freeze;
};
