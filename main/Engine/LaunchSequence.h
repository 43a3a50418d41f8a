#pragma once
// One game launch, from Play to the moment ClickOnce is asked to start the
// game: the order of the preparation steps, the session entry (plain or
// protected) and the check of a protected start. It also keeps the state a
// launch leaves for the game monitor: when Play was pressed, the
// protected-start clock and the sound-fix attempts of this run. Engine owns
// one and fronts it.
//
// A launch can be stopped: stop() cancels its token, and the sequence,
// which looks at the token after every wait, ends before the game start
// and puts the launcher back to ready.

#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QCoroTask>

#include <optional>
#include <utility>

class CancelToken;
class Engine;

class LaunchSequence : public QObject {
    Q_OBJECT
public:
    explicit LaunchSequence(Engine& engine);
    ~LaunchSequence() override;

    // ---- what a launch leaves for the monitor ----------------------------
    // When Play was pressed.
    QDateTime startedAt() const { return m_startedAt; }
    // When the game's process appeared in a protected session (set by the
    // monitor at first sight); cleared once the protected start is decided.
    std::optional<QDateTime> protectedSince() const { return m_protectedSince; }
    void setProtectedSince(std::optional<QDateTime> since) { m_protectedSince = since; }
    // Sound libraries the sound fix has tried in this run of the launcher.
    QSet<QString>& audioPatchTried() { return m_audioPatchTried; }

    // ---- the launch ------------------------------------------------------
    // Play's resets (start time, the confirmation tool's build); the
    // sequence then runs in a task of its own, which is not awaited.
    void begin();
    // Asks the launch under way to end before it starts the game; false
    // when no launch is between Play and its game start.
    bool stop();
    // The token of the launch under way (null when none is).
    QPointer<CancelToken> token() const { return m_token; }
    // The confirmation tool's build made by this launch, handed once to the
    // game start's run of the tool, so that it is not built a second time.
    std::optional<bool> takeConfirmationToolBuild() { return std::exchange(m_confirmationToolBuilt, std::nullopt); }

    // The steps.
    QCoro::Task<> run(QPointer<CancelToken> token);
    QCoro::Task<> enterSession(QPointer<CancelToken> token);
    QCoro::Task<bool> checkProtectedStart();
    QCoro::Task<bool> leaveProtected(QString reason);

    // The notice when protected mode had to be given up (a localisation key).
    static const QString protectedFallbackNotice;

private:
    Engine& m_engine;
    QDateTime m_startedAt;
    std::optional<QDateTime> m_protectedSince;
    QSet<QString> m_audioPatchTried;
    QPointer<CancelToken> m_token;
    std::optional<bool> m_confirmationToolBuilt;
};
