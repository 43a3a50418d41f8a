/*
 * Makes, shows, hides and destroys the one settings window. The first show() builds the QML view
 * and ties its fitting to the window's own signals; close() only hides it, so later calls reuse
 * the same view, and after drop() the next show() builds a new one. Fitting runs once before the
 * window is shown and again after its first frame, when the frame margins are known.
 */
#include "Views/Settings/SettingsWindow.h"

#include "Localisation.h"
#include "Views/Style/Fonts.h"
#include "Views/Style/Theme.h"
#include "Views/ViewModels.h"

#include "Shell.h"

#include <QColor>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QQuickView>
#include <QScreen>

#include <algorithm>
#include <memory>

SettingsWindow& SettingsWindow::shared()
{
    static SettingsWindow* window = new SettingsWindow();
    return *window;
}

void SettingsWindow::show()
{
    // One log line each time it comes on screen: how long its first frame
    // took (the launcher bench reads it).
    auto since = std::make_shared<QElapsedTimer>();
    // Started before the view is built, so a first opening also counts loading the QML. The timer
    // is shared because the lambda that reads it runs after show() has returned.
    since->start();
    const bool made = !m_window;
    if (!m_window) {
        m_window = new QQuickView(Views::engine(), nullptr);
        m_window->setObjectName(QStringLiteral("settings"));
        m_window->setTitle(L(QStringLiteral("Settings")));
        m_window->setColor(Theme::bg());
        Fonts::applyPalette(m_window);
        m_window->setResizeMode(QQuickView::SizeRootObjectToView);
        m_window->setSource(QUrl(QStringLiteral("qrc:/Corvelle/Views/Settings/SettingsView.qml")));
        // Fixed: the window manager offers no resizing.
        m_window->resize(kSize);
        m_window->setMinimumSize(kSize);
        m_window->setMaximumSize(kSize);
        if (QScreen* screen = QGuiApplication::primaryScreen()) {
            const QRect area = screen->availableGeometry();
            m_window->setPosition(area.center() - QPoint(kSize.width() / 2, kSize.height() / 2));
        }
        // On a screen shorter than the window: as tall as the screen's
        // available area allows (the content scrolls) and inside it, again
        // once the window manager has framed it.
        QQuickView* window = m_window;
        // Moving the window emits yChanged, which runs this again; the repeat finds the window in
        // place and stops. An available height of 700 with a 28 pixel title bar and no bottom
        // frame allows at most 672.
        const auto fit = [window] {
            QScreen* screen = window->screen();
            if (!screen)
                return;
            const QRect area = screen->availableGeometry();
            const QMargins frame = window->frameMargins();
            const QSize size(kSize.width(), std::min(kSize.height(), area.height() - frame.top() - frame.bottom()));
            if (size.height() > 0 && window->size() != size) {
                // The minimum is still the earlier, possibly taller size, so the limits are opened
                // before resizing and then closed on the new size.
                window->setMinimumSize(QSize(0, 0));
                window->setMaximumSize(kSize);
                window->resize(size);
                window->setMinimumSize(size);
                window->setMaximumSize(size);
            }
            // The top edge wins when both can't fit, which keeps the title bar reachable. QRect's
            // bottom() is the last row inside, so the real edge is bottom() + 1: 800 for an area
            // from 0 with height 800.
            if (window->y() - frame.top() < area.top())
                window->setY(area.top() + frame.top());
            else if (window->y() + window->height() + frame.bottom() > area.bottom() + 1)
                window->setY(std::max(area.top() + frame.top(), area.bottom() + 1 - frame.bottom() - window->height()));
        };
        QObject::connect(m_window, &QWindow::yChanged, m_window, fit);
        QObject::connect(m_window, &QWindow::screenChanged, m_window, fit);
        QObject::connect(m_window, &QWindow::visibleChanged, m_window, [window, fit](bool visible) {
            // The frame is known by the first frame drawn after showing.
            if (visible)
                QObject::connect(window, &QQuickWindow::frameSwapped, window, fit,
                                 static_cast<Qt::ConnectionType>(Qt::QueuedConnection | Qt::SingleShotConnection));
        });
        fit();
    }
    // A window already on screen is only raised, with nothing logged. The connection is made
    // before show() so the first frame can't be missed, and queued because frameSwapped may come
    // from the render thread.
    if (!m_window->isVisible()) {
        const auto logFirstFrame = [since, made] {
            Shell::log(QStringLiteral("settings window: %1, first frame after %2 ms")
                           .arg(made ? QStringLiteral("made") : QStringLiteral("shown again"))
                           .arg(since->elapsed()));
        };
        QObject::connect(m_window, &QQuickWindow::frameSwapped, m_window, logFirstFrame,
                         static_cast<Qt::ConnectionType>(Qt::QueuedConnection | Qt::SingleShotConnection));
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

// Deleting the window also removes the connections made on it, and the null pointer makes the next
// show() build it anew.
void SettingsWindow::drop()
{
    delete m_window;
    m_window = nullptr;
}
