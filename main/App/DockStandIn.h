#pragma once
// This desktop has no Dock. In its place the launcher window takes the quit
// shortcut (Ctrl+Q), and a status icon, where the desktop has a tray,
// offers the window and Quit. They reach the delegate as the Dock icon's
// click and the application menu's Quit do: the window through the reopen
// request, Quit through the quit request.

#include <QList>
#include <QObject>

#include <memory>
#include <vector>

class AppDelegate;
class QAction;
class QPlatformMenu;
class QPlatformMenuItem;
class QPlatformSystemTrayIcon;
class QWindow;

class DockStandIn : public QObject {
    Q_OBJECT
public:
    // Builds the menu; shows the status icon when the desktop has a tray.
    explicit DockStandIn(AppDelegate* delegate);
    ~DockStandIn() override;

    // The status icon's menu: the window, a separator, then Quit.
    const QList<QAction*>& menu() const { return m_actions; }

    // Whether the desktop's tray shows the status icon.
    bool showsIcon() const { return m_icon != nullptr; }

    // Gives a window of the launcher the quit shortcut.
    static void addQuitShortcut(QWindow* window, AppDelegate* delegate);

private:
    void showIcon();

    AppDelegate* m_delegate;
    QList<QAction*> m_actions;
    // The desktop's own status icon and menu (the tray's protocol, spoken by
    // the platform), without widgets.
    std::unique_ptr<QPlatformSystemTrayIcon> m_icon;
    std::unique_ptr<QPlatformMenu> m_iconMenu;
    std::vector<std::unique_ptr<QPlatformMenuItem>> m_iconItems;
};
