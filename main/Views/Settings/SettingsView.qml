import QtQuick
import QtQuick.Controls
import Corvelle.Models

// The settings window's content: one scrolling column (always-visible
// scroll bar) of the preferences, the Help panel and, when the support
// folder held ".dev-tools" at start, the developer panel; 20 px around,
// 16 between. The window is a fixed 560 x 680. Tab walks every control.
Rectangle {
    id: root
    implicitWidth: 560
    implicitHeight: 680
    color: Theme.bg

    Shortcut {
        sequence: "Ctrl+,"
        onActivated: SettingsWindow.show()
    }

    // The control that Tab reached is scrolled into view.
    readonly property Item focusedItem: Window.activeFocusItem
    onFocusedItemChanged: {
        if (!focusedItem)
            return
        const top = focusedItem.mapToItem(scroller.contentItem, 0, 0).y - 8
        const bottom = top + focusedItem.height + 16
        if (top < scroller.contentY)
            scroller.contentY = Math.max(0, top)
        else if (bottom > scroller.contentY + scroller.height)
            scroller.contentY = Math.min(scroller.contentHeight - scroller.height, bottom - scroller.height)
    }

    Flickable {
        id: scroller
        objectName: "settingsScroller"
        anchors.fill: parent
        contentWidth: width
        contentHeight: stack.implicitHeight + 40
        boundsBehavior: Flickable.StopAtBounds
        clip: true
        ScrollBar.vertical: ScrollBar { policy: ScrollBar.AlwaysOn }

        Column {
            id: stack
            x: 20
            y: 20
            width: scroller.width - 40
            spacing: 16

            SettingsPanel { width: parent.width }
            MaintenancePanel { width: parent.width }
            Loader {
                objectName: "devToolsLoader"
                width: parent.width
                active: SettingsRows.devTools
                visible: active
                sourceComponent: DevToolsPanel { width: stack.width }
            }
        }
    }
}
