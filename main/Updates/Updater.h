#pragma once
// The launcher's self-update: the signed feed (fetched on start, hourly, on
// activation and on wake, at most every ten minutes unless forced), the
// rules by which a feed is accepted, the verified minimum version behind
// mustUpdate, the release on offer, and the install pipeline: a forced
// check, the download of the release's image on a thread of its own, its
// size and SHA-256 check, the new bundle staged beside the running one (not
// when a link in it is absolute or leads out of it), and
// a script that swaps the two once this launcher has quit and starts the
// new one (or the old one again when the swap fails).
//
// On this machine the release image is a zip archive unpacked with 7zz (in
// place of attaching a disk image), the bundle is copied with cp -a (in
// place of ditto), there is no quarantine mark to clear, and the relaunch
// starts the bundle's executable with setsid (in place of open).

#include "Clock.h"

#include <QDateTime>
#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QCoroTask>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>

class Updater : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString minVersion READ minVersionText NOTIFY minVersionChanged)
    Q_PROPERTY(QString availableVersion READ availableVersion NOTIFY availableChanged)
    Q_PROPERTY(QString state READ stateText NOTIFY stateChanged)
    Q_PROPERTY(bool mustUpdate READ mustUpdate NOTIFY mustUpdateChanged)
    // For the views: the state's kind and values, the notes of the release
    // on offer (empty when none) and the developer simulation.
    Q_PROPERTY(StateKind stateKind READ stateKind NOTIFY stateChanged)
    Q_PROPERTY(double progress READ stateProgress NOTIFY stateChanged)
    Q_PROPERTY(QString message READ stateMessage NOTIFY stateChanged)
    Q_PROPERTY(QString notes READ notes NOTIFY availableChanged)
    Q_PROPERTY(Simulation simulation READ simulation NOTIFY simulationChanged)
public:
    enum class Simulation { none, optional, required };
    Q_ENUM(Simulation)
    // The kinds of State, as the views see them.
    enum class StateKind { idle, downloading, installing, failed };
    Q_ENUM(StateKind)

    struct Release {
        QString version;
        QUrl url;
        QString sha256;
        qint64 size = 0;
        std::optional<QString> notes;
        bool operator==(const Release&) const = default;
    };

    struct State {
        enum class Kind { idle, downloading, installing, failed };
        Kind kind = Kind::idle;
        double progress = 0;   // downloading
        QString message;       // failed
        bool operator==(const State&) const = default;
        // The case name, with its value in parentheses when it carries one.
        QString text() const;
    };

    // A failure of the pipeline's own: text is the user-facing message,
    // already localised.
    struct UpdateError : std::exception {
        explicit UpdateError(QString message) : text(std::move(message)), utf8(text.toStdString()) {}
        const char* what() const noexcept override { return utf8.c_str(); }
        QString text;
        std::string utf8;
    };

    static Updater& shared();

    // First unforced check, the hourly timer and the re-checks when the
    // application becomes active and when the system wakes.
    void start();
    QCoro::Task<> check(bool force);
    // Starts a check in its own task and returns at once.
    void checkInBackground(bool force);
    void gameEnded();
    QCoro::Task<> simulate(Simulation simulation);
    // The views' form of simulate(): starts it in its own task and returns
    // at once.
    Q_INVOKABLE void startSimulation(Updater::Simulation simulation);
    // Starts the pipeline for the release on offer and returns at once.
    Q_INVOKABLE void install();
    // The screenshot renderer and the views' tests: puts a release on offer
    // (or none), a state and a simulation in place, without a check.
    void preview(std::optional<Release> available, const State& state, Simulation simulation = Simulation::none);
    // Whether the running bundle can be replaced where it lies.
    bool canInstall() const;

    std::optional<QString> minVersion() const { return m_minVersion; }
    Simulation simulation() const { return m_simulation; }
    std::optional<Release> available() const { return m_available; }
    const State& state() const { return m_state; }
    // The developer simulation is "required", or the verified minimum is
    // newer than the running version.
    bool mustUpdate() const;

    QString minVersionText() const { return m_minVersion.value_or(QString()); }
    QString availableVersion() const { return m_available ? m_available->version : QString(); }
    QString stateText() const { return m_state.text(); }
    StateKind stateKind() const { return static_cast<StateKind>(m_state.kind); }
    double stateProgress() const { return m_state.progress; }
    QString stateMessage() const { return m_state.message; }
    QString notes() const { return m_available && m_available->notes ? *m_available->notes : QString(); }

    // The version order: runs of ASCII digits compare by value, any other
    // character by its code; a text that runs out first is older. Negative,
    // zero or positive like strcmp.
    static int compareVersions(const QString& a, const QString& b);
    // The feed address from the Info.plist, when it is a usable address.
    static std::optional<QUrl> feedURL();

    // The release a feed offers, when every rule holds and its signature
    // verifies under the feed key; pure.
    static std::optional<Release> verified(const QJsonObject& feed);
    // The feed's signed minimum version for that release, when it holds.
    static std::optional<QString> verifiedMinimum(const QJsonObject& feed, const Release& release);

    // The pipeline's steps. download() fetches the release's image into a
    // new working folder and returns its path once its size and digest
    // match; matches() and stage() block and run off the main thread;
    // relaunch() starts the swap script and the quit.
    QCoro::Task<QString> download(Release release);
    static bool matches(const QString& file, const QString& sha256, qint64 size);
    static QString stage(const QString& image, const Release& release);
    void relaunch(const QString& staged, const QString& version);
    // Runs a tool to its end with its output discarded: its exit status, or
    // -1 when it cannot be started. Blocks the calling thread.
    static int run(const QString& program, const QStringList& arguments);

    // Beside the running bundle: the staged copy and the old bundle's place
    // during the swap.
    static QString stagedBundlePath(const QString& bundle);
    static QString oldBundlePath(const QString& bundle);
    // The swap script; its positional arguments are the running bundle,
    // the staged bundle, the old bundle's place, the executable's name and
    // the launcher's process id.
    static QString relaunchScript();

    static constexpr qint64 kFeedCap = 1 << 20;
    static constexpr qint64 kDigestChunk = 4 << 20;

    // Tests: the download's limits (60 s without data, 3600 s in all), and
    // the feed check's deadline (30 s in all; 0 puts it back).
    static void setDownloadLimits(std::chrono::milliseconds idle, std::chrono::milliseconds total);
    static void setFeedDeadline(std::chrono::milliseconds deadline);
    static void resetForTests();

Q_SIGNALS:
    void minVersionChanged();
    void availableChanged();
    void stateChanged();
    void mustUpdateChanged();
    void simulationChanged();

private:
    Updater();
    void apply(const QJsonObject& feed);
    void setState(const State& state);
    void setMinVersion(const std::optional<QString>& minimum);
    void progressed(double progress);
    QCoro::Task<> runInstall();
    QCoro::Task<> fetchImage(QUrl url, QString destination, qint64 expected);

    std::optional<QString> m_minVersion;
    Simulation m_simulation = Simulation::none;
    std::optional<Release> m_available;
    State m_state;
    QDateTime m_lastCheck;
    std::unique_ptr<RepeatingTimer> m_timer;
    bool m_started = false;
};
