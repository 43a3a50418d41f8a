#pragma once
// Follows the game's windows for resize loops and describes the displays.
// Sampling the game's windows is not built yet; the display description is.

#include <QObject>
#include <QString>
#include <QStringList>

class WindowTrace : public QObject {
    Q_OBJECT
public:
    static WindowTrace& shared();

    // Logs the displays and registers for display changes once.
    void start();
    void stop();
    bool sampling() const { return m_sampling; }

    // One line per display, then the "separate Spaces: " line.
    static QStringList screensDescription();

private:
    WindowTrace() = default;
    void observeScreens();

    bool m_observing = false;
    bool m_sampling = false;
};
