import QtQuick
import Corvelle.Models

// The large button of the launcher's screens, banners and sheets. Primary:
// the accent gradient with an orange shadow below; secondary: faint white,
// no shadow. 17-px semibold white label with 12 px above and below and 22 px
// at the sides; drawn at 75 % while pressed. It has no disabled look of its
// own and no size of its own beyond its label's: a caller that wants a wide
// button sets its width.
//
// isDefault: Return (and Enter) press it while it is shown and enabled;
// isCancel: Escape does. Both per window.
Item {
    id: button
    property string text
    property string symbolName
    property bool secondary: false
    property bool isDefault: false
    property bool isCancel: false
    readonly property bool pressed: area.pressed
    signal clicked()

    implicitWidth: content.implicitWidth + 44
    implicitHeight: content.implicitHeight + 24
    opacity: area.pressed ? 0.75 : 1.0

    Accessible.role: Accessible.Button
    Accessible.name: text
    Accessible.onPressAction: button.clicked()
    activeFocusOnTab: true
    // Space and Return press it while it has the focus (Return before any
    // default button of the window).
    Keys.onShortcutOverride: (event) => event.accepted = event.key === Qt.Key_Return || event.key === Qt.Key_Enter
    Keys.onSpacePressed: if (button.enabled) button.clicked()
    Keys.onReturnPressed: if (button.enabled) button.clicked()
    Keys.onEnterPressed: if (button.enabled) button.clicked()

    Shortcut {
        sequences: ["Return", "Enter"]
        enabled: button.isDefault && button.visible && button.enabled
        onActivated: button.clicked()
    }
    Shortcut {
        sequence: "Escape"
        enabled: button.isCancel && button.visible && button.enabled
        onActivated: button.clicked()
    }

    PaintedShape {
        objectName: "bigButtonShape"
        anchors.fill: parent
        anchors.margins: -shadowExtent
        inset: shadowExtent
        radius: 12
        gradient: !button.secondary
        color: button.secondary ? Qt.rgba(1, 1, 1, 0.1) : "transparent"
        shadowColor: button.secondary ? "transparent" : Qt.rgba(Theme.accent.r, Theme.accent.g, Theme.accent.b, 0.35)
        shadowRadius: 12
        shadowOffsetY: 4
    }

    FocusRing { radius: 14 }

    Row {
        id: content
        anchors.centerIn: parent
        spacing: 7
        Symbol {
            visible: button.symbolName.length > 0
            name: button.symbolName
            size: 19
            anchors.verticalCenter: parent.verticalCenter
        }
        Text {
            id: label
            text: button.text
            textFormat: Text.PlainText
            color: "white"
            font: Theme.systemFont(17, Font.DemiBold)
            anchors.verticalCenter: parent.verticalCenter
        }
    }

    MouseArea {
        id: area
        anchors.fill: parent
        enabled: button.enabled
        cursorShape: Qt.PointingHandCursor
        onClicked: button.clicked()
    }
}
