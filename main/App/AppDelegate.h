#pragma once
// The application delegate: start-up with the command-line modes and the
// normal start, the quit request with its bounded flush of usage events,
// termination, the last window closing and the reopen request.

#include <QDateTime>
#include <QObject>
#include <QStringList>
#include <QCoroTask>

class AppDelegate : public QObject {
    Q_OBJECT
public:
    enum class TerminateReply { now, later };

    // args: the process's argument list as given (program name first).
    explicit AppDelegate(QStringList args, QObject* parent = nullptr);
    ~AppDelegate() override;
    // The application's delegate while one exists (the updater asks it to
    // quit after starting the relaunch).
    static AppDelegate* current();

    QDateTime launchedAt() const { return m_launchedAt; }
    const QStringList& arguments() const { return m_args; }

    // Start-up, once the application has finished launching.
    void applicationDidFinishLaunching();
    // A quit request: records what the user abandoned and answers whether
    // the application may end now or after the pending events were sent.
    TerminateReply applicationShouldTerminate();
    void applicationWillTerminate();
    bool applicationShouldTerminateAfterLastWindowClosed() const;
    bool applicationShouldHandleReopen(bool hasVisibleWindows);

    // The launcher window has drawn its first frame: the start-up work that
    // frame does not need runs now (at the latest a few seconds after the
    // window was asked for, should it never draw).
    void windowDrawn();

    // Every way to quit (signals, the last window, the views) comes here.
    void requestQuit();
    bool quitPending() const { return m_quitPending; }
    // Ends the process now, through termination (a pending send is dropped).
    void forceTerminate() { terminate(); }

    // Tests: what the delegate does when it ends the process.
    void setTerminateHandler(std::function<void(int)> handler) { m_terminate = std::move(handler); }

Q_SIGNALS:
    void terminated();
    // The launcher window may be shown now: after the first refresh of the
    // normal start (and after its phase reached the game-phase file), or
    // when a mode ended the start-up and the process stays.
    void windowWanted();
    // The normal start's first refresh has put its phase in the game-phase
    // file; the window is asked for on the next turn.
    void firstRefreshDone();

private:
    // What a change of a setting does to other parts: the keep-awake hold
    // follows the Remote Play switch and its keep-on choice; the usage
    // events (which discard their queue when sharing goes off) are made, so
    // they follow their setting from the start.
    void followSettings();
    // The command-line modes in their order; true when a mode ended the
    // start-up.
    bool runModes();
    QCoro::Task<> normalStart();
    // The rest of the normal start, after the window's first frame.
    void finishStart();
    QCoro::Task<> flushThenTerminate();
    void terminate();
    void wantWindowSoon();

    QStringList m_args;
    QDateTime m_launchedAt;
    bool m_quitPending = false;
    bool m_terminated = false;
    bool m_windowDrawn = false;
    // The normal start waits for the first frame to finish; it runs once.
    bool m_finishPending = false;
    std::function<void(int)> m_terminate;
};
