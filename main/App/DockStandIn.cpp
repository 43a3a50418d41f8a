#include "App/DockStandIn.h"

#include "App/AppDelegate.h"
#include "Brand.h"
#include "Localisation.h"
#include "Views/Style/Theme.h"

#include <QColor>
#include <QFont>
#include <QIcon>
#include <QKeyEvent>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QWindow>

namespace {

// The bundle's icon; the product's initial on the launcher's background
// when the file is missing.
QIcon brandIcon()
{
    const QIcon file(Brand::iconFile());
    if (!file.availableSizes().isEmpty())
        return file;
    QPixmap pixmap(64, 64);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(Theme::bg());
    painter.drawRoundedRect(QRectF(2, 2, 60, 60), 14, 14);
    QFont font = painter.font();
    font.setPixelSize(40);
    font.setBold(true);
    painter.setFont(font);
    painter.setPen(Qt::white);
    painter.drawText(QRectF(0, 0, 64, 64), Qt::AlignCenter, Brand::name().left(1));
    painter.end();
    return QIcon(pixmap);
}

// Ctrl+Q in the window. A key filter rather than a QShortcut: under a
// QApplication, shortcuts of a window that is no widget never match. (Qt
// takes Ctrl as Command on a Mac.)
class QuitKey : public QObject {
public:
    QuitKey(QWindow* window, AppDelegate* delegate) : QObject(window), m_delegate(delegate) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() != QEvent::KeyPress)
            return false;
        const auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() != Qt::Key_Q || key->modifiers() != Qt::ControlModifier)
            return false;
        if (m_delegate)
            m_delegate->requestQuit();
        return true;
    }

private:
    QPointer<AppDelegate> m_delegate;
};

} // namespace

DockStandIn::DockStandIn(AppDelegate* delegate)
    : QObject(delegate), m_delegate(delegate), m_menu(std::make_unique<QMenu>())
{
    m_menu->addAction(L(QStringLiteral("Show %@"), {Brand::name()}), this,
                      [this] { m_delegate->applicationShouldHandleReopen(false); });
    m_menu->addSeparator();
    m_menu->addAction(L(QStringLiteral("Quit")), this, [this] { m_delegate->requestQuit(); });
    if (!QSystemTrayIcon::isSystemTrayAvailable())
        return;
    m_icon = new QSystemTrayIcon(brandIcon(), this);
    m_icon->setToolTip(Brand::name());
    m_icon->setContextMenu(m_menu.get());
    // A click on the icon is the click on the Dock icon.
    connect(m_icon, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick)
            m_delegate->applicationShouldHandleReopen(false);
    });
    m_icon->show();
}

DockStandIn::~DockStandIn() = default;

void DockStandIn::addQuitShortcut(QWindow* window, AppDelegate* delegate)
{
    window->installEventFilter(new QuitKey(window, delegate));
}
