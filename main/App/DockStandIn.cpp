/*
 * Puts the launcher into the desktop's tray through Qt's platform interface and catches the quit
 * key on a window. The constructor builds three actions, and showIcon() mirrors them into platform
 * menu items whose activation triggers the action, so both lead to the delegate by one path. Icon,
 * menu and items are owned separately, which is why the destructor takes them down in a fixed
 * order. The quit key works apart from all this, as a filter owned by its window, and needs no
 * tray.
 */
#include "App/DockStandIn.h"

#include "App/AppDelegate.h"
#include "Brand.h"
#include "Localisation.h"
#include "Views/Style/Theme.h"

#include <QAction>
#include <QColor>
#include <QFont>
#include <QIcon>
#include <QKeyEvent>
#include <QPainter>
#include <QPixmap>
#include <QPointer>
#include <QWindow>
#include <private/qguiapplication_p.h>
#include <qpa/qplatformmenu.h>
#include <qpa/qplatformsystemtrayicon.h>
#include <qpa/qplatformtheme.h>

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
    // The painter must let go of the pixmap before the icon copies it.
    painter.end();
    return QIcon(pixmap);
}

// Ctrl+Q in the window, before the window's items see the key. (Qt takes
// Ctrl as Command on a Mac.)
class QuitKey : public QObject {
public:
    QuitKey(QWindow* window, AppDelegate* delegate) : QObject(window), m_delegate(delegate) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() != QEvent::KeyPress)
            return false;
        const auto* key = static_cast<QKeyEvent*>(event);
        // The modifiers must be Control alone: Ctrl+Shift+Q goes on to the window.
        if (key->key() != Qt::Key_Q || key->modifiers() != Qt::ControlModifier)
            return false;
        // The delegate may be gone before the window, hence the QPointer; the key is swallowed
        // either way.
        if (m_delegate)
            m_delegate->requestQuit();
        return true;
    }

private:
    QPointer<AppDelegate> m_delegate;
};

} // namespace

DockStandIn::DockStandIn(AppDelegate* delegate) : QObject(delegate), m_delegate(delegate)
{
    auto* show = new QAction(L(QStringLiteral("Show %@"), {Brand::name()}), this);
    connect(show, &QAction::triggered, this, [this] { m_delegate->applicationShouldHandleReopen(false); });
    auto* separator = new QAction(this);
    separator->setSeparator(true);
    auto* quit = new QAction(L(QStringLiteral("Quit")), this);
    connect(quit, &QAction::triggered, this, [this] { m_delegate->requestQuit(); });
    m_actions = {show, separator, quit};
    // Comes last, since showIcon() reads m_actions to fill the tray's menu.
    showIcon();
}

void DockStandIn::showIcon()
{
    // The platform offers an icon only where the desktop runs a tray.
    QPlatformTheme* theme = QGuiApplicationPrivate::platformTheme();
    // With no theme or no tray m_icon stays null, and showsIcon() then answers false.
    m_icon.reset(theme ? theme->createPlatformSystemTrayIcon() : nullptr);
    if (!m_icon)
        return;
    m_icon->init();
    m_iconMenu.reset(m_icon->createMenu());
    // Without a platform menu the icon still appears and still answers clicks.
    if (m_iconMenu) {
        for (QAction* action : std::as_const(m_actions)) {
            std::unique_ptr<QPlatformMenuItem> item(m_iconMenu->createMenuItem());
            if (!item)
                continue;
            item->setTag(reinterpret_cast<quintptr>(action));
            item->setText(action->text());
            item->setIsSeparator(action->isSeparator());
            item->setEnabled(true);
            item->setVisible(true);
            // Queued, so the action runs from the event loop and not inside the platform's own
            // menu handling.
            connect(item.get(), &QPlatformMenuItem::activated, action, &QAction::trigger, Qt::QueuedConnection);
            // A null second argument appends, which keeps the order of m_actions. The menu gets a
            // plain pointer; m_iconItems keeps the item alive.
            m_iconMenu->insertMenuItem(item.get(), nullptr);
            m_iconItems.push_back(std::move(item));
        }
        m_icon->updateMenu(m_iconMenu.get());
    }
    m_icon->updateIcon(brandIcon());
    m_icon->updateToolTip(Brand::name());
    // A click on the icon is the click on the Dock icon.
    connect(m_icon.get(), &QPlatformSystemTrayIcon::activated, this,
            [this](QPlatformSystemTrayIcon::ActivationReason reason) {
                if (reason == QPlatformSystemTrayIcon::Trigger || reason == QPlatformSystemTrayIcon::DoubleClick)
                    m_delegate->applicationShouldHandleReopen(false);
            });
}

DockStandIn::~DockStandIn()
{
    // The icon leaves the tray before its menu and the menu's items go.
    if (m_icon)
        m_icon->cleanup();
    m_icon.reset();
    m_iconMenu.reset();
    m_iconItems.clear();
}

void DockStandIn::addQuitShortcut(QWindow* window, AppDelegate* delegate)
{
    window->installEventFilter(new QuitKey(window, delegate));
}
