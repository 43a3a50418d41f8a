#pragma once
// The one game controller. Its published state drives the launcher window;
// its operations are called by the views, Remote Play and the start-up.
// The type is split by concern over several source files: the state and
// its refresh here (EngineState.cpp), installation, launch, monitor, game
// control, repair and the account layer in their own files.

#include "Analytics.h"
#include "Engine/Phase.h"
#include "Shell.h"

#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QCoroTask>

#include <optional>

class Settings;
class CancelToken;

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
    void setPlaySeconds(double seconds);
    // The account's e-mail address; empty while none is known.
    QString accountEmail() const { return m_accountEmail; }
    void setAccountEmail(const QString& email) { m_accountEmail = email; }

    // ---- state -----------------------------------------------------------
    // The runtime and prefix of the engine in effect are installed.
    bool isInstalled() const;
    // Sets the phase from the installation on disk and adopts a game that
    // is already running.
    Q_INVOKABLE void refresh();
    // Usage-event properties describing the launch under way.
    Props launchReport() const;

    // Session fields read by other parts and by tests.
    bool gameSeen() const { return m_gameSeen; }
    QDateTime gameStartedAt() const { return m_gameStartedAt; }
    QDateTime launchStartedAt() const { return m_launchStartedAt; }
    std::optional<QDateTime> protectedSince() const { return m_protectedSince; }
    bool monitorRunning() const;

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

    // ---- launch ----------------------------------------------------------
    Q_INVOKABLE void play();
    // Whether the game client has an update waiting on the publisher's side.
    QCoro::Task<bool> clientUpdatePending(const QString& prefix);

    // ---- monitor ---------------------------------------------------------
    void startMonitor();

    // ---- game control ----------------------------------------------------
    Q_INVOKABLE void restartGame();
    Q_INVOKABLE void stopGame();
    Q_INVOKABLE void showGame();

    // ---- repair and support ----------------------------------------------
    Q_INVOKABLE void repair();
    Q_INVOKABLE void openLogs();
    Q_INVOKABLE void createSupportReport();
    QCoro::Task<std::optional<QString>> makeSupportZip(std::optional<qint64> capBytes = {});

    // ---- account ---------------------------------------------------------
    // The current Remote Play signalling ticket, or none.
    QCoro::Task<std::optional<QString>> remoteTicket();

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

private:
    Engine();
    void phaseDidChange();
    void adoptRunningGame(pid_t pid);
    QCoro::Task<> installPoll(Shell::Task process, quint64 poll);
    QCoro::Task<> installRosettaTask();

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
    bool m_gameSeen = false;
    QDateTime m_gameStartedAt;
    QPointer<CancelToken> m_monitor;
    QDateTime m_installStartedAt;
    QDateTime m_launchStartedAt;
    int m_launchWaitReports = 0;
    int m_clickOnceIdleTicks = 0;
    quint64 m_clickOnceCPU = 0;
    std::optional<double> m_clickOnceProgress;
    int m_clickOnceRestarts = 0;
    Shell::Task m_installProcess;
    // Which install poll is current; an older one ends at its next turn.
    quint64 m_installPoll = 0;
    std::optional<QDateTime> m_protectedSince;
    bool m_restartPending = false;
    QSet<QString> m_audioPatchTried;
    QList<QDateTime> m_freezeRestarts;
    int m_warnedHours = 0;
    bool m_warnedMemory = false;
    std::optional<QString> m_gameNotice;

    double m_playSeconds = 0;
    QString m_accountEmail;
};
