#pragma once
// The launcher's self-update: the verified minimum version, the release on
// offer and the install pipeline's state. The feed is not fetched yet: a
// check with no feed address does nothing, and so does one with an address
// until the feed reader exists.

#include "Clock.h"

#include <QDateTime>
#include <QObject>
#include <QString>
#include <QUrl>
#include <QCoroTask>

#include <memory>
#include <optional>

class Updater : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString minVersion READ minVersionText NOTIFY minVersionChanged)
    Q_PROPERTY(QString availableVersion READ availableVersion NOTIFY availableChanged)
    Q_PROPERTY(QString state READ stateText NOTIFY stateChanged)
    Q_PROPERTY(bool mustUpdate READ mustUpdate NOTIFY mustUpdateChanged)
public:
    enum class Simulation { none, optional, required };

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

    static Updater& shared();

    // First unforced check, the hourly timer and the re-checks when the
    // application becomes active.
    void start();
    QCoro::Task<> check(bool force);
    // Starts a check in its own task and returns at once.
    void checkInBackground(bool force);
    void gameEnded();
    QCoro::Task<> simulate(Simulation simulation);
    void install();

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

    // The version order: runs of ASCII digits compare by value, any other
    // character by its code; a text that runs out first is older. Negative,
    // zero or positive like strcmp.
    static int compareVersions(const QString& a, const QString& b);
    // The feed address from the Info.plist, when it is a usable address.
    static std::optional<QUrl> feedURL();

    static void resetForTests();

Q_SIGNALS:
    void minVersionChanged();
    void availableChanged();
    void stateChanged();
    void mustUpdateChanged();

private:
    Updater();

    std::optional<QString> m_minVersion;
    Simulation m_simulation = Simulation::none;
    std::optional<Release> m_available;
    State m_state;
    QDateTime m_lastCheck;
    std::unique_ptr<RepeatingTimer> m_timer;
    bool m_started = false;
};
