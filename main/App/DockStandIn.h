#pragma once
// This desktop has no Dock. In its place the launcher window takes the quit
// shortcut (Ctrl+Q), and a status icon, where the desktop has a tray,
// offers the window and Quit. They reach the delegate as the Dock icon's
// click and the application menu's Quit do: the window through the reopen
// request, Quit through the quit request.

#include <QObject>

#include <memory>

class AppDelegate;
class QMenu;
class QSystemTrayIcon;
class QWindow;

class DockStandIn : public QObject {
    Q_OBJECT
public:
    // Builds the menu; shows the status icon when the desktop has a tray.
    explicit DockStandIn(AppDelegate* delegate);
    ~DockStandIn() override;

    // The status icon's menu: the window, then Quit.
    QMenu* menu() const { return m_menu.get(); }

    // Gives a window of the launcher the quit shortcut.
    static void addQuitShortcut(QWindow* window, AppDelegate* delegate);

private:
    AppDelegate* m_delegate;
    std::unique_ptr<QMenu> m_menu;
    QSystemTrayIcon* m_icon = nullptr;
};
