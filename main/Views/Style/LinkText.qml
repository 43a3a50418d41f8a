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
    Accessible.role: Accessible.Button
    Accessible.name: text
    Accessible.onPressAction: link.clicked()
    MouseArea {
        id: area
        anchors.fill: parent
        hoverEnabled: true
        cursorShape: Qt.PointingHandCursor
        onClicked: link.clicked()
    }
}
