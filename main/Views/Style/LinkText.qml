import QtQuick
import Corvelle.Models

// A link-style button: a callout text that takes clicks, underlined under
// the pointer.
Text {
    id: link
    signal clicked()
    textFormat: Text.PlainText
    font.family: Theme.font(Theme.TextStyle.callout).family
    font.pixelSize: Theme.font(Theme.TextStyle.callout).pixelSize
    font.underline: area.containsMouse
    activeFocusOnTab: true
    // Space and Return press it while it has the focus (Return before any
    // default button of the window).
    Keys.onShortcutOverride: (event) => event.accepted = event.key === Qt.Key_Return || event.key === Qt.Key_Enter
    Keys.onSpacePressed: link.clicked()
    Keys.onReturnPressed: link.clicked()
    Keys.onEnterPressed: link.clicked()
    Accessible.role: Accessible.Button
    Accessible.name: text
    Accessible.onPressAction: link.clicked()
    FocusRing { radius: 4 }
    MouseArea {
        id: area
        anchors.fill: parent
        hoverEnabled: true
        cursorShape: Qt.PointingHandCursor
        onClicked: link.clicked()
    }
}
