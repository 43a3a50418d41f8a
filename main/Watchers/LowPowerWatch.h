#pragma once
// Follows the power-saving mode for the launcher's banner. Not built yet:
// the mode is not read, so it counts as off and nothing is warned about.

#include <QObject>

class LowPowerWatch : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool on READ on NOTIFY changed)
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
public:
    static LowPowerWatch& shared();

    void refresh();
    void gameStarted() { m_notifiedThisGame = false; }
    Q_INVOKABLE void turnOff();
    Q_INVOKABLE void openBatterySettings();

    bool on() const { return m_on; }
    bool busy() const { return m_busy; }

Q_SIGNALS:
    void changed();

private:
    LowPowerWatch() = default;
    bool m_on = false;
    bool m_busy = false;
    bool m_notifiedThisGame = false;
};
