#pragma once
// The settings window: created on the first show(), centred then and never
// again, and kept for the life of the process at a fixed 560 x 680; show()
// brings it to the front, close() only hides it. Its content is
// SettingsView.qml: the preferences, the Help panel and, on a machine
// prepared for testing, the developer panel.

#include <QObject>
#include <QSize>

class QQuickView;

class SettingsWindow : public QObject {
    Q_OBJECT
public:
    static constexpr QSize kSize{560, 680};
    static SettingsWindow& shared();
    Q_INVOKABLE void show();
    Q_INVOKABLE void close();
    QQuickView* window() const { return m_window; }
    // Deletes the window (made again when next shown), before its engine goes.
    void drop();

private:
    SettingsWindow() = default;
    QQuickView* m_window = nullptr;
};
