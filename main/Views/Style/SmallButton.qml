import QtQuick
import Corvelle.Models

// The Remote Play card's small button: a 12-px semibold label with 14 px at
// the sides and 6 above and below, on a rounded rectangle of radius 8 (white
// text on the accent; secondary: white text on white at 12 %), drawn at 75 %
// while pressed.
Item {
    id: button
    property string text
    property bool secondary: false
    readonly property bool pressed: area.pressed
    signal clicked()

    implicitWidth: label.implicitWidth + 28
    implicitHeight: label.implicitHeight + 12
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

    PaintedShape {
        objectName: "smallButtonShape"
        anchors.fill: parent
        radius: 8
        color: button.secondary ? Qt.rgba(1, 1, 1, 0.12) : Theme.accent
    }
    FocusRing { radius: 10 }

    Text {
        id: label
        anchors.centerIn: parent
        text: button.text
        textFormat: Text.PlainText
        color: button.secondary ? Theme.primary : "white"
        font: Theme.systemFont(12, Font.DemiBold)
    }

    MouseArea {
        id: area
        anchors.fill: parent
        enabled: button.enabled
        cursorShape: Qt.PointingHandCursor
        onClicked: button.clicked()
    }
}
