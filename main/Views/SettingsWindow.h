#pragma once
// The settings window: created on the first show() and kept for the life of
// the process. Its panels come with their own work; for now it holds the
// heading only.

#include <QObject>

class QQuickView;

class SettingsWindow : public QObject {
    Q_OBJECT
public:
    static SettingsWindow& shared();
    Q_INVOKABLE void show();
    Q_INVOKABLE void close();
    QQuickView* window() const { return m_window; }
    // Tests: forgets the window before its engine goes.
    void dropForTests();

private:
    SettingsWindow() = default;
    QQuickView* m_window = nullptr;
};
