#pragma once
// Follows the game's windows for resize loops while the game runs: four
// samples a second of the frames of the game's top-level windows, a log line
// when one moves to another display, and a report when one changes its size
// over and over. Also describes the displays, one line each.

#include "Analytics.h"
#include "Clock.h"
#include "platform/Windows.h"

#include <QDateTime>
#include <QObject>
#include <QRectF>
#include <QString>
#include <QStringList>

#include <map>
#include <memory>
#include <optional>
#include <sys/types.h>
#include <utility>
#include <vector>

class WindowTrace : public QObject {
    Q_OBJECT
public:
    struct Sample {
        QDateTime date;
        quint32 window = 0;
        QRectF frame;
    };

    static WindowTrace& shared();

    // Logs the displays, registers for display changes once, and samples
    // every 0.25 s until stopped or until the game's process is gone.
    void start();
    void stop();
    bool sampling() const { return m_timer != nullptr; }
    const std::vector<Sample>& samples() const { return m_samples; }

    // One line per display, then the "separate Spaces: " line.
    static QStringList screensDescription();
    // The analytics properties that describe a resize loop from one
    // window's frames, oldest first.
    static Props pattern(const std::vector<std::pair<QDateTime, QRectF>>& frames);

    // Tests: back to the state of a new trace (the display observer stays).
    static void resetForTests();

private:
    WindowTrace() = default;
    void observeScreens();
    void tick();
    bool stillTheGame();
    void forgetGame();
    void checkLoop(const QDateTime& now);
    void noteDrag(const std::optional<platform::PointerState>& pointer, const QDateTime& now);
    double secondsSinceDrag() const;
    static QString screenName(const QRectF& frame);
    static QString text(const QRectF& frame);

    std::unique_ptr<RepeatingTimer> m_timer;
    std::optional<pid_t> m_gamePID;
    QDateTime m_pidChecked;   // invalid: never
    // The game's processor time when last looked at: a pid whose time runs
    // backwards belongs to another program now.
    std::optional<quint64> m_gameCpu;
    // The game's process handle (-1: none, the table has no handles).
    int m_gameHandle = -1;
    std::map<quint32, QRectF> m_last;
    std::map<quint32, QString> m_lastScreen;
    std::vector<Sample> m_samples;
    QDateTime m_lastLoopReport;   // invalid: never
    bool m_observing = false;
    // The X server let the last sample's deadline pass (said once).
    bool m_serverSilent = false;
    bool m_screensChangePending = false;
    // The pointer at the last sample and the time a drag was last seen.
    std::optional<platform::PointerState> m_lastPointer;
    QDateTime m_lastDrag;   // invalid: never
};
