#pragma once
// Follows the system's power-saving mode for the launcher's banner, warns
// once per game when it comes on while the game runs, and offers two ways
// out: turning it off with an administrator's approval, or the power
// settings.

#include <QObject>
#include <QCoroTask>

class LowPowerWatch : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool on READ on NOTIFY changed)
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
public:
    // The first use reads the mode and starts following its changes.
    static LowPowerWatch& shared();

    // Reads the mode anew and acts on a change.
    void refresh();
    void gameStarted() { m_notifiedThisGame = false; }
    Q_INVOKABLE void turnOff();
    Q_INVOKABLE void openBatterySettings();

    bool on() const { return m_on; }
    bool busy() const { return m_busy; }

    // The screenshot renderer and the views' tests: the mode and the
    // turn-off request as given, until the next change is noticed.
    void preview(bool on, bool busy);

    // Tests: forgets the watcher; the next shared() makes a new one.
    static void resetForTests();

Q_SIGNALS:
    void changed();

private:
    LowPowerWatch() = default;
    QCoro::Task<> runTurnOff();

    bool m_on = false;
    bool m_busy = false;
    bool m_tracked = false;
    bool m_notifiedThisGame = false;
};
