#pragma once
// What the game monitor checks while the game runs: the freeze report of the
// HangWatch tool (a frozen game is restarted a limited number of times, or
// the player is asked to quit it), long sessions and a large memory
// footprint, and the size of Wine's trace log. Also starts the helper tools
// that run beside the game: HangWatch and WinPlace.

#include "Engine/MonitorPass.h"

#include <QDateTime>
#include <QList>
#include <QString>
#include <QCoroTask>

#include <functional>
#include <optional>

class GameMonitor;

class FreezeWatch {
public:
    // Seconds of unresponsive windows that count as a freeze.
    static constexpr qint64 freezeSeconds = 30;
    // Seconds after the game's start during which that counts as loading.
    static constexpr double freezeGraceSeconds = 240.0;
    // Hours per long-session warning step.
    static constexpr int sessionWarnHours = 3;
    // Resident size of the game, in GiB, that brings the memory warning.
    static constexpr double memoryWarnGB = 4.0;
    // Automatic restarts are counted over this window...
    static constexpr qint64 restartWindowSeconds = 1800;
    // ...and at most this many earlier ones there allow another.
    static constexpr int restartsInWindow = 2;
    // The end of the trace log a trim keeps, and the line put before it.
    static constexpr qint64 traceLogKeepBytes = 104857600;
    static const QByteArray trimMarker;

    explicit FreezeWatch(GameMonitor& monitor) : m_monitor(monitor) {}

    // The game was seen: the warnings of the session start anew.
    void sessionStarted();
    // One freeze check; true when it restarted the game.
    QCoro::Task<bool> checkHealth(MonitorPass pass);
    // The long-session and memory warnings (every 30th pass).
    void checkLongSession();
    // Start their tool in a task of their own and return at once.
    void startHangWatch();
    void startWindowPlace();

    // The session's notice goes at its end, from the screen too while it
    // still shows there.
    void clearSessionNotice();

    // HangWatch's report: <prefix>/drive_c/mtgo-tools/health.txt.
    static QString healthFile();
    // The seconds of a report ("hung " and a whole number); none for a text
    // that is no report (another word, no number, one out of range).
    static std::optional<qint64> hungSeconds(const QString& report);

    // Cuts the log at path to trimMarker and its last keepBytes when it is
    // larger than maxBytes, in place. Where the file system can drop a range
    // of blocks (ext4, XFS) the head goes in one call and a little more than
    // keepBytes stays (up to a block); elsewhere the end is copied down in
    // chunks with constant memory. What a writer appends meanwhile is
    // carried along. True when it trimmed; false also when someone else cut
    // the file meanwhile.
    static bool trimLog(const QString& path, qint64 maxBytes, qint64 keepBytes);
    // Tests: called at the trim's points "sized" (its size read, nothing
    // changed yet) and "ending" (just before its last change of the file).
    static void setTrimHookForTests(std::function<void(const char*)> hook);
    // The same for the trace log on a worker thread, one trim at a time;
    // returns at once.
    static void trimTraceLogInBackground(const QString& path);
    static bool trimRunning();

    const QList<QDateTime>& freezeRestarts() const { return m_freezeRestarts; }
    int warnedHours() const { return m_warnedHours; }
    bool warnedMemory() const { return m_warnedMemory; }
    const std::optional<QString>& gameNotice() const { return m_gameNotice; }

private:
    QCoro::Task<> startTool(QString name, bool clearHealth);
    void warn(const QString& text, bool sessionNotice);

    GameMonitor& m_monitor;
    QList<QDateTime> m_freezeRestarts;
    int m_warnedHours = 0;
    bool m_warnedMemory = false;
    std::optional<QString> m_gameNotice;
};
