import QtQuick
import Corvelle.Models

// The standard button of the banners ("Try again", "Turn Off", "Quit"): the
// label in the body font on a faint white rounded rectangle, brighter under
// the pointer and while pressed, dimmed while disabled.
Item {
    id: button
    property string text
    readonly property bool pressed: area.pressed
    readonly property bool hovered: area.containsMouse
    signal clicked()

    implicitWidth: label.implicitWidth + 24
    implicitHeight: label.implicitHeight + 10

    Accessible.role: Accessible.Button
    Accessible.name: text
    Accessible.onPressAction: if (button.enabled) button.clicked()
    activeFocusOnTab: true
    // Space and Return press it while it has the focus (Return before any
    // default button of the window).
    Keys.onShortcutOverride: (event) => event.accepted = event.key === Qt.Key_Return || event.key === Qt.Key_Enter
    Keys.onSpacePressed: if (button.enabled) button.clicked()
    Keys.onReturnPressed: if (button.enabled) button.clicked()
    Keys.onEnterPressed: if (button.enabled) button.clicked()

    PaintedShape {
        anchors.fill: parent
        radius: 6
        color: !button.enabled ? Qt.rgba(1, 1, 1, 0.06)
             : area.pressed ? Qt.rgba(1, 1, 1, 0.24)
             : area.containsMouse ? Qt.rgba(1, 1, 1, 0.19)
             : Qt.rgba(1, 1, 1, 0.14)
    }
    FocusRing { radius: 8 }
    Text {
        id: label
        anchors.centerIn: parent
        text: button.text
        textFormat: Text.PlainText
        color: button.enabled ? Theme.primary : Qt.rgba(1, 1, 1, 0.35)
        font: Theme.font(Theme.TextStyle.body)
    }
    MouseArea {
        id: area
        anchors.fill: parent
        enabled: button.enabled
        hoverEnabled: true
        cursorShape: Qt.PointingHandCursor
        onClicked: button.clicked()
    }
}
