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
    }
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

void SettingsWindow::dropForTests()
{
    delete m_window;
    m_window = nullptr;
}
