/*
 * Builds the settings window on the first show() and reuses it afterwards: close() only hides it,
 * so the loaded view stays in memory. The view runs on the engine shared through Views and doesn't
 * own it.
 */
#include "Views/SettingsWindow.h"

#include "Localisation.h"
#include "Views/Theme.h"
#include "Views/ViewModels.h"

#include <QColor>
#include <QGuiApplication>
#include <QQuickView>
#include <QScreen>

SettingsWindow& SettingsWindow::shared()
{
    static SettingsWindow* window = new SettingsWindow();
    return *window;
}

void SettingsWindow::show()
{
    if (!m_window) {
        m_window = new QQuickView(Views::engine(), nullptr);
        m_window->setObjectName(QStringLiteral("settings"));
        m_window->setTitle(L(QStringLiteral("Settings")));
        m_window->setColor(Theme::bg());
        m_window->setResizeMode(QQuickView::SizeRootObjectToView);
        m_window->setSource(QUrl(QStringLiteral("qrc:/Corvelle/Views/SettingsView.qml")));
        // Fixed: the window manager offers no resizing.
        m_window->resize(kSize);
        m_window->setMinimumSize(kSize);
        m_window->setMaximumSize(kSize);
        if (QScreen* screen = QGuiApplication::primaryScreen()) {
            const QRect area = screen->availableGeometry();
            // Half the size is taken off because a position is the top left corner: on a 1920 x
            // 1040 area at 0,0, a 560 x 680 window lands at 679,179.
            m_window->setPosition(area.center() - QPoint(kSize.width() / 2, kSize.height() / 2));
        }
    }
    m_window->show();
    m_window->raise();
    m_window->requestActivate();
}

void SettingsWindow::close()
{
    if (m_window)
        m_window->hide();
}

void SettingsWindow::dropForTests()
{
    delete m_window;
    // A null pointer is what makes the next show() build the window again.
    m_window = nullptr;
}
