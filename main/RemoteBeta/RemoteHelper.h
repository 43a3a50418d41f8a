#pragma once
// The Remote Play controller: decides whether Remote Play can run here,
// keeps a private copy of the outside streaming helper, starts it with its
// environment and signalling ticket, logs and reads what it prints, starts
// it again when it ends by itself, renews the ticket every 6 hours, watches
// the device flag file, stops it, and asks for screen-recording access.
// Everything runs on the main thread; the helper's pipe and process are
// followed there through descriptors, never waited for.

#include "Clock.h"
#include "RemoteBeta/HelperLines.h"

#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QCoroTask>

#include <functional>
#include <list>
#include <memory>
#include <optional>

class QSocketNotifier;
namespace platform {
class ChildProcess;
}

class RemoteHelper : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool running READ running NOTIFY changed)
    Q_PROPERTY(QString pairNumber READ pairNumberText NOTIFY changed)
    Q_PROPERTY(bool approved READ approved NOTIFY changed)
    Q_PROPERTY(bool ipadConnected READ ipadConnected NOTIFY changed)
    Q_PROPERTY(QString note READ noteText NOTIFY changed)
    Q_PROPERTY(bool needsScreenAccess READ needsScreenAccess NOTIFY changed)
    Q_PROPERTY(bool showAccessIntro READ showAccessIntro WRITE setShowAccessIntro NOTIFY changed)
    Q_PROPERTY(bool approvedBefore READ approvedBefore NOTIFY changed)
    Q_PROPERTY(bool available READ available CONSTANT)
    Q_PROPERTY(bool systemSupported READ systemSupportedValue CONSTANT)
public:
    static RemoteHelper& shared();
    ~RemoteHelper() override;

    // The "remoteApproved" user setting: this computer was approved for
    // Remote Play at some time.
    bool approvedBefore() const;
    // A helper ships with this build (or is named by CORVELLE_REMOTE_HELPER);
    // previewAvailable, when set, says so instead (pictures and view tests of
    // the card's states).
    bool available() const { return previewAvailable.value_or(bundledHelper().has_value()); }
    static inline std::optional<bool> previewAvailable;
    // The system is new enough (macOS 14.2 as the host reports it).
    static bool systemSupported();
    bool systemSupportedValue() const { return systemSupported(); }
    // The helper as shipped (Resources/remote/quorrin) or as named by
    // CORVELLE_REMOTE_HELPER, when it is an executable file.
    static std::optional<QString> bundledHelper();

    // Starts the helper when it does not run and everything it needs is
    // there; otherwise leaves the note (or the screen-access state) that
    // says why. byPlayer: the user just turned Remote Play on (the only
    // start that may offer the screen-access intro).
    QCoro::Task<> start(bool byPlayer);
    // The views' start: not awaited.
    Q_INVOKABLE void startByPlayer();
    // Stops the helper and resets the state; why ("player", "game") goes to
    // the usage event and the stop-reason file.
    void stop(const std::optional<QString>& why = std::nullopt);
    // The views' stop: the user turned Remote Play off.
    Q_INVOKABLE void stopByPlayer() { stop(QStringLiteral("player")); }
    // Asks a running helper to show the game on this screen (SIGUSR1).
    bool showOnMac();
    // Requests screen-capture access, then asks for the on-screen windows;
    // done gets "windows=<count>" or "error=<domain> <code>", on a worker
    // thread.
    static void askScreenAccess(std::function<void(const QString&)> done = {});
    // Requests access and opens the desktop's privacy settings.
    Q_INVOKABLE void showScreenAccess();
    // The intro sheet's two actions.
    Q_INVOKABLE void continueAccess();
    Q_INVOKABLE void declineAccess();
    void preview(bool running, const std::optional<QString>& pair, bool needsAccess, bool approved, bool ipad);
    // Sets the note directly (pictures and tests of the Remote Play card's
    // problem state); starts and stops nothing.
    void previewNote(const std::optional<QString>& note) { setNote(note); }
    // Writes the "remoteApproved" user setting directly (pictures of a
    // first and a later session); starts and stops nothing.
    void previewApprovedBefore(bool approved);

    bool running() const { return m_running; }
    std::optional<QString> pairNumber() const { return m_pairNumber; }
    QString pairNumberText() const { return m_pairNumber.value_or(QString()); }
    bool approved() const { return m_approved; }
    bool ipadConnected() const { return m_ipadConnected; }
    std::optional<QString> note() const { return m_note; }
    QString noteText() const { return m_note.value_or(QString()); }
    bool needsScreenAccess() const { return m_needsScreenAccess; }
    bool showAccessIntro() const { return m_showAccessIntro; }
    void setShowAccessIntro(bool on);
    // The process id of the helper this object counts as its own; 0 when
    // none.
    qint64 helperPid() const;

    // Acts on one line of the helper's output.
    void read(const QString& line);

    // The files the helper shares with the launcher.
    static QString ticketFile();        // <support>/.remote-ticket
    static QString remoteFolder();      // <support>/remote
    static QString stopReasonFile();    // <support>/remote/stop-reason
    static QString reportFile();        // <support>/remote/device-report.txt
    static QString logFile();           // <logs>/remote.log

    // Where start() and the renewal take their ticket; Engine::remoteTicket()
    // unless a test puts another source in place (none restores it).
    using TicketSource = std::function<QCoro::Task<std::optional<QString>>()>;
    static void setTicketSourceForTests(TicketSource source);
    static void resetForTests();

    // The most automatic restarts within the restart window.
    static constexpr int maxRestarts = 5;
    static constexpr int restartWindowSeconds = 600;
    static constexpr int renewalSeconds = 21600;
    // A helper still alive this long after SIGTERM is killed, with all it
    // started.
    static constexpr int killAfterSeconds = 5;
    // The longest the screen-access probe may take.
    static constexpr int probeLimitMs = 2000;
    // The helper's output is handled at most this many lines and this many
    // milliseconds per turn of the event loop; the rest waits for the next
    // turn (and, past outputBacklogBytes, the pipe waits too).
    static constexpr int linesPerTurn = 200;
    static constexpr int turnBudgetMs = 8;
    static constexpr qsizetype outputBacklogBytes = 256 * 1024;
    // What its lines may cause outside per minute: device notifications
    // and launcher-log lines; the rest is summed up once the minute is over.
    static constexpr int noticesPerMinute = 10;
    static constexpr int outputLogLinesPerMinute = 20;

Q_SIGNALS:
    void changed();
    // A screen-access probe has ended with this answer.
    void probeFinished(bool allowed);

private:
    struct Run;
    RemoteHelper() = default;
    void setRunning(bool on);
    void setNote(std::optional<QString> note);

    QCoro::Task<std::optional<QString>> fetchTicket();
    QCoro::Task<std::optional<QString>> prepareHelper();
    QCoro::Task<bool> launch(QString helper);
    void writeTicket(const QString& ticket);
    void renew();
    QCoro::Task<> renewNow(quint64 generation);
    void watchLink();
    void checkLink();
    void noteLink(bool on, const QString& why);
    void readOutput(Run* run);
    bool readChunk(Run* run);
    void pumpOutput(Run* run);
    void helperEnded(Run* run);
    void finishEnded(Run* run);
    void logFromOutput(const QString& message);
    bool mayNotify();
    enum class Summary { notices, logLines };
    QCoro::Task<> summariseLater(Summary which);
    QCoro::Task<> restartAfterPause(quint64 generation);
    QCoro::Task<> killIfStillRunning(std::shared_ptr<platform::ChildProcess> process, bool underReaper, qint64 helperPid);
    QCoro::Task<bool> screenAccess(bool byPlayer);
    QCoro::Task<bool> screenAllowedNow(QString helper);
    void accessTick();
    QCoro::Task<> recheckAccess();
    void startAccessTimer();
    void readReport();
    void deviceNotice(const QString& fields);
    void startRequest();

    bool m_running = false;
    std::optional<QString> m_pairNumber;
    bool m_approved = false;
    bool m_ipadConnected = false;
    std::unique_ptr<RepeatingTimer> m_linkTimer;
    // The device flag file the link watch looks at, as resolved at start.
    QByteArray m_flagPath;
    std::optional<QDateTime> m_connectedAt;
    std::optional<QDateTime> m_startedAt;
    bool m_pathCounted = false;
    std::optional<QString> m_note;
    // The process this object counts as its own is the helper's reaper
    // (RemoteBeta/HelperKeeper.h); the helper's own id beside it.
    std::shared_ptr<platform::ChildProcess> m_process;
    qint64 m_helperPid = 0;
    bool m_underReaper = false;
    std::unique_ptr<RepeatingTimer> m_timer;
    bool m_needsScreenAccess = false;
    std::unique_ptr<RepeatingTimer> m_accessTimer;
    bool m_accessAsked = false;
    bool m_showAccessIntro = false;
    QList<QDateTime> m_restarts;
    QString m_lastDeviceNote;
    QDateTime m_lastDeviceNoteAt = QDateTime::fromSecsSinceEpoch(0, Qt::UTC);
    // What the output's lines may still cause this minute.
    OutputAllowance m_noticeAllowance{noticesPerMinute, 60000};
    OutputAllowance m_outputLogAllowance{outputLogLinesPerMinute, 60000};

    // Every stop moves the generation on: work that was waiting (a start
    // for its ticket, copy or probe, a restart's pause, a renewal) finds it
    // moved and gives up.
    quint64 m_generation = 0;
    // The generation of the start under way, if any: a second start of the
    // same generation leaves it to the first.
    std::optional<quint64> m_startingGeneration;
    bool m_probing = false;
    // Every helper process started and not yet ended, the current one among
    // them; their output is logged until they end.
    std::list<std::unique_ptr<Run>> m_runs;
};
