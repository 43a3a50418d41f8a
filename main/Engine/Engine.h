#pragma once
// The one game controller. Its published state drives the launcher window;
// its operations are called by the views, Remote Play and the start-up.
// The type is split by concern over several source files: the state and
// its refresh here (EngineState.cpp), installation, upgrades, helper tools
// and prefix settings (EngineTools.cpp), launch (EngineLaunch.cpp, with the
// sequence itself in LaunchSequence), the ClickOnce start
// (EngineClickOnce.cpp), client file fixes (EngineFixes.cpp), the monitor
// (EngineMonitor.cpp, with the monitor itself and the session's state in
// GameMonitor), game control, repair and the account layer in their own
// files.

#include "Analytics.h"
#include "Engine/Phase.h"
#include "Settings.h"
#include "Shell.h"

#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QCoroTask>

#include <memory>
#include <optional>

class CancelToken;
class GameMonitor;
class LaunchSequence;
namespace supportreport {
struct SystemFacts;
}

class Engine : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString phase READ phaseName NOTIFY phaseChanged)
    Q_PROPERTY(QString phaseMessage READ phaseMessage NOTIFY phaseChanged)
    Q_PROPERTY(double progress READ progress WRITE setProgress NOTIFY progressChanged)
    Q_PROPERTY(QString stepText READ stepText WRITE setStepText NOTIFY stepTextChanged)
    Q_PROPERTY(bool showInstallLog READ showInstallLog WRITE setShowInstallLog NOTIFY showInstallLogChanged)
    Q_PROPERTY(QStringList logTail READ logTail WRITE setLogTail NOTIFY logTailChanged)
    // A number from 0 to 1, or undefined while unknown.
    Q_PROPERTY(QVariant clientProgress READ clientProgressValue NOTIFY clientProgressChanged)
    // A text, or undefined when there is no notice.
    Q_PROPERTY(QVariant notice READ noticeValue NOTIFY noticeChanged)
    Q_PROPERTY(bool installed READ isInstalled NOTIFY phaseChanged)
    Q_PROPERTY(double playSeconds READ playSeconds NOTIFY playSecondsChanged)
    Q_PROPERTY(QString accountEmail READ accountEmail NOTIFY accountEmailChanged)

public:
    static Engine& shared();
    ~Engine() override;

    // ---- published state -------------------------------------------------
    const Phase& phase() const { return m_phase; }
    // Runs the change handling when the value differs from the current one.
    void setPhase(const Phase& phase);
    QString phaseName() const { return m_phase.logName(); }
    QString phaseMessage() const { return m_phase.message(); }

    double progress() const { return m_progress; }
    void setProgress(double v);
    QString stepText() const { return m_stepText; }
    void setStepText(const QString& v);
    bool showInstallLog() const { return m_showInstallLog; }
    void setShowInstallLog(bool v);
    QStringList logTail() const { return m_logTail; }
    void setLogTail(const QStringList& v);
    std::optional<double> clientProgress() const { return m_clientProgress; }
    void setClientProgress(std::optional<double> v);
    std::optional<QString> notice() const { return m_notice; }
    void setNotice(std::optional<QString> v);
    QVariant clientProgressValue() const { return m_clientProgress ? QVariant(*m_clientProgress) : QVariant(); }
    QVariant noticeValue() const { return m_notice ? QVariant(*m_notice) : QVariant(); }

    // Total play time over all runs, kept in the user settings store.
    double playSeconds() const { return m_playSeconds; }
    // Sets it and stores it at once.
    void setPlaySeconds(double seconds);
    // Adds the time of a monitor pass; stored once a minute of play is
    // waiting, so that a launcher that is killed loses less than that.
    void countPlayTime(double seconds);
    // Stores what was counted since the last store (the end of a session,
    // the launcher's termination).
    void storePlayTime();
    // The account's e-mail address; empty while none is known. The ticket
    // service names it with each ticket.
    QString accountEmail() const { return m_accountEmail; }
    void setAccountEmail(const QString& email);

    // ---- state -----------------------------------------------------------
    // The runtime and prefix of the engine in effect are installed.
    bool isInstalled() const;
    // Sets the phase from the installation on disk and adopts a game that
    // is already running.
    Q_INVOKABLE void refresh();
    // Usage-event properties describing the launch under way.
    Props launchReport() const;

    // Session fields read by other parts and by tests (kept by the monitor).
    bool gameSeen() const;
    QDateTime gameStartedAt() const;
    bool monitorRunning() const;
    // The launch: its own state (when Play was pressed, the ClickOnce
    // watchdog's counters, the protected-start clock, the sound-fix attempts
    // of this run) and its sequence. The shortcuts below read it.
    LaunchSequence& launchSequence() { return *m_launch; }
    QDateTime launchStartedAt() const;
    std::optional<QDateTime> protectedSince() const;
    void setProtectedSince(std::optional<QDateTime> since);

    // The launcher's command line as the process got it (program name
    // first). The application delegate hands its list over; until then the
    // application's own arguments.
    static QStringList arguments();
    static void setArguments(const QStringList& args);

    // ---- installation ----------------------------------------------------
    // Starts the install script of the engine in effect and returns at once;
    // the progress arrives through the published state.
    Q_INVOKABLE void install();
    // One read of the status file and the install log, as the install poll
    // makes it every half second (public for tests and the benchmark).
    void readInstallStatus();
    // Ends a running ARM64 installer at termination: the termination
    // request, then at most 3 seconds of waiting; never a harder kill.
    void stopInstaller();
    Q_INVOKABLE void installRosetta();
    // An error text made fit for a usage event: home folders become "~",
    // two known prefixes go, at most 100 characters.
    static QString anonymousError(const QString& text);
    // Whether this build ships the sound fix's tool, AudioPatch.exe: the
    // payload's build settings (the file the install script reads) name a
    // source for it. A build without one installs without the tool and then
    // counts as installed without it; when the settings cannot be read, the
    // tool is taken to be part of the installation.
    static bool buildShipsAudioPatch();

    // ---- runtime and prefix upgrade (called by the launch) ---------------
    // The configuration version this launcher expects of a prefix.
    static inline const QString configVersion = QStringLiteral("3");
    // The ARM64 runtime in the support folder is the build that ships.
    bool runtimeIsCurrent() const;
    // Runs the ARM64 install script again when the runtime is not current
    // (arm64 engine only).
    QCoro::Task<> upgradeRuntimeIfNeeded();
    // Runs "configure.sh" unless the prefix's marker holds configVersion.
    QCoro::Task<> upgradePrefixIfNeeded();

    // ---- helper tools and prefix settings ---------------------------------
    // Builds the helper program <name>.exe in the prefix's tools folder from
    // the payload's <name>.cs unless it is there and built from the same
    // source; whether the program exists afterwards. The name is taken by
    // value: the build outlives the caller's expression.
    QCoro::Task<bool> ensureTool(QString name);
    // Writes and imports settings.reg, then sets the web-link association.
    // The error's description when settings.reg could not be written (and
    // nothing was imported); none otherwise.
    QCoro::Task<std::optional<QString>> applySettings();
    // Points the prefix's web links at LinkDoor.exe (protected) or back at
    // Wine's browser bridge.
    QCoro::Task<> applyLinkDoor();
    // The text of settings.reg for these values (LF line ends).
    static QString settingsRegistry(DisplayMode display, RenderMode render, bool cmdAsCtrl, bool sound);
    // A registry file's bytes: FF FE, then the text in UTF-16LE.
    static QByteArray registryFileBytes(const QString& text);
    // <prefix>/drive_c/mtgo-tools, "C:\mtgo-tools" inside Wine.
    static QString toolsFolder();
    // The tools folder, open; closed when this goes. A game in a protected
    // session can swap any name in the prefix for a link, so the folder is
    // opened name by name from the (resolved) prefix without following a
    // link. With create, a missing "drive_c" or "mtgo-tools" is made and
    // a link (or anything but a folder) standing at "mtgo-tools" is removed
    // itself, never what it leads to, and a real folder made in its place;
    // a "drive_c" that is not a plain folder is refused. Either is logged.
    class ToolsFolder {
    public:
        explicit ToolsFolder(bool create);
        ~ToolsFolder();
        ToolsFolder(const ToolsFolder&) = delete;
        ToolsFolder& operator=(const ToolsFolder&) = delete;
        // The folder's descriptor; -1 when it could not be opened (errno
        // of the step that failed in error()).
        int fd() const { return m_fd; }
        int error() const { return m_error; }
        explicit operator bool() const { return m_fd >= 0; }

    private:
        int m_fd = -1;
        int m_error = 0;
    };

    // ---- launch ----------------------------------------------------------
    // Starts a launch and returns at once; refused while a launcher update is
    // required or a launch is under way.
    Q_INVOKABLE void play();
    // One check of a protected start (the monitor, every tick): true when
    // the protected session was given up.
    QCoro::Task<bool> checkProtectedStart();
    // Ends a protected session's copy (Sandbox::leaveCopy) with its file
    // work off the main thread: the window stays responsive, and the step
    // text counts the data files looked at until it is put back as it was.
    QCoro::Task<> leaveSessionCopy();
    // The failure text when a session copy of an earlier protected session
    // cannot be cleared.
    static inline const QString copyStuck = QStringLiteral(
        "The last Remote Play session did not close properly. Restart your Mac, then press Play again.");

    // ---- game start through ClickOnce --------------------------------------
    static inline const QString gamePennant = QStringLiteral("Magic: The Gathering Online");
    static inline const QString detailedWineDebug = QStringLiteral("warn+all,+macdrv,+display,+event");
    static QString traceLog();   // <logs>/wine-trace.log
    static inline constexpr qint64 traceLogMaxBytes = 314572800;
    // Asks ClickOnce to start the game in Wine and, with automatic
    // confirmation on, runs the confirmation tool; returns at once.
    void startGame();
    // Builds and runs the confirmation tool, mirroring its progress file.
    QCoro::Task<> runAutoInstall();
    // Whether the publisher offers a client version the prefix lacks: the
    // deployment manifest is fetched (8 seconds at most) and compared. False
    // also when nothing could be compared.
    static QCoro::Task<bool> clientUpdatePending(const QString& prefix);
    // The comparison alone, for a manifest's text.
    static bool clientUpdatePending(const QString& manifest, const QString& prefix);
    // The same check with its reason when nothing was compared (no manifest
    // address, no answer, no game identity in the answer, no installed
    // client): pending is then none and failure says why.
    struct ClientUpdateCheck {
        std::optional<bool> pending;
        QString failure;
    };
    static QCoro::Task<ClientUpdateCheck> checkClientUpdate(const QString& prefix);
    static ClientUpdateCheck compareClient(const QString& manifest, const QString& prefix);
    // A progress file's percent: a finite decimal number after trimming;
    // none for anything else.
    static std::optional<double> progressPercent(const QByteArray& content);
    // Lets ClickOnce update the client outside the sandbox, then ends that
    // Wine session; a cancelled token cuts the wait short.
    QCoro::Task<> updateClientOutside(QPointer<CancelToken> cancel = {});

    // ---- client file fixes -------------------------------------------------
    // The client's sound libraries, in walk order.
    QStringList clientDirs() const;
    // Those without the patch marker.
    QStringList needsAudioPatch() const;
    // The path Wine uses for a file.
    static QString windowsPath(const QString& path);
    // Runs AudioPatch.exe once per unpatched library not yet tried in this run.
    // Without the program (a build that ships none) nothing runs: the
    // libraries count as tried and one log line says so.
    QCoro::Task<> patchAudio();
    // AudioPatch.exe is in the support folder's bin.
    static bool audioPatchInstalled();
    // Sound-library paths tried by patchAudio() in this run.
    const QSet<QString>& audioPatchTried() const;
    // Puts every kept original sound library back.
    void restoreOriginalClient();
    // Turns the client configuration switches the game needs under Wine.
    void patchMTGOConfig();
    // The AppFiles folders of a prefix's ClickOnce data store, in walk order.
    static QStringList appFilesDirs(const QString& prefix);
    // The game's saved settings are still to be moved from the x86_64
    // engine's prefix into the arm64 one.
    bool userDataMigrationPending() const;
    void migrateUserData();

    // ---- monitor ---------------------------------------------------------
    // Starts the game monitor, replacing one that runs.
    void startMonitor();
    // Ends it; nothing of a pass under way acts any more.
    void stopMonitor();
    GameMonitor& monitor() { return *m_gameMonitor; }
    // Cuts Wine's trace log to its last 100 MiB when it is over 300 MiB.
    static void trimTraceLog();

    // ---- game control ----------------------------------------------------
    Q_INVOKABLE void restartGame();
    Q_INVOKABLE void stopGame();
    Q_INVOKABLE void showGame();

    // ---- repair and support ----------------------------------------------
    Q_INVOKABLE void repair();
    // Opens the logs folder in the file manager; when nothing can open it,
    // one log line and the notice logsNotice with the folder's path.
    Q_INVOKABLE void openLogs();
    static const QString logsNotice;
    Q_INVOKABLE void createSupportReport();
    // Packs the logs (each cut to its last capBytes when a cap is given) and
    // the system description into an archive in a private folder of the
    // temporary folder; none when no archive could be made. The caller owns
    // the archive: supportreport::discardArchive() removes it with its
    // folder.
    QCoro::Task<std::optional<QString>> makeSupportZip(std::optional<qint64> capBytes = {});

    // ---- account ---------------------------------------------------------
    // The current Remote Play signalling ticket, or none: asked of the web
    // service's "remote-ticket" path for this install (15 s for the whole
    // request; a redirect is not followed). An
    // answer's usable "email" becomes accountEmail. A missing ticket is one
    // log line with the reason; the ticket itself is never logged.
    QCoro::Task<std::optional<QString>> remoteTicket();
    static constexpr int ticketTimeoutMs = 15000;
    static constexpr int maxTicketLength = 4096;
    // Tests: a shorter time-out for the ticket request (none: the default).
    static void setTicketTimeoutForTests(std::optional<int> ms);

    // Tests: a fresh engine on the next shared().
    static void resetForTests();

Q_SIGNALS:
    void phaseChanged();
    void progressChanged();
    void stepTextChanged();
    void showInstallLogChanged();
    void logTailChanged();
    void clientProgressChanged();
    void noticeChanged();
    void playSecondsChanged();
    void accountEmailChanged();
    // The game ended and the player chose to quit with it.
    void quitRequested();
    // createSupportReport() ended: whether the report is in Downloads.
    void supportReportFinished(bool saved);

private:
    friend class LaunchSequence;
    Engine();
    void phaseDidChange();
    QCoro::Task<> progressPoll(QPointer<CancelToken> token);
    void adoptRunningGame(pid_t pid);
    QCoro::Task<> installPoll(Shell::Task process, quint64 poll);
    QCoro::Task<> installRosettaTask();
    QCoro::Task<> runRepair();
    QCoro::Task<> saveSupportReport();
    QCoro::Task<supportreport::SystemFacts> systemFacts();

    // Published.
    Phase m_phase;
    double m_progress = 0;
    QString m_stepText;
    bool m_showInstallLog = false;
    QStringList m_logTail;
    std::optional<double> m_clientProgress;
    std::optional<QString> m_notice;

    // Stored session fields, in the order the parts of the engine use them.
    Settings& m_settings;
    QDateTime m_installStartedAt;
    Shell::Task m_installProcess;
    // Which install poll is current; an older one ends at its next turn.
    quint64 m_installPoll = 0;
    // The launch's own state and sequence.
    std::unique_ptr<LaunchSequence> m_launch;
    // The game monitor and the session's state.
    std::unique_ptr<GameMonitor> m_gameMonitor;

    double m_playSeconds = 0;
    // Play time counted since it was last stored.
    double m_playUnstored = 0;
    QString m_accountEmail;
};
