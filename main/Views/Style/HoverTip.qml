import QtQuick
import Corvelle.Models

// A tooltip for an area with hover on (a MouseArea, or a button that tells
// whether it is hovered): shown once the pointer has rested on it for 0.7 s,
// hidden when it leaves or presses. Drawn on the window's own content item,
// above everything, kept inside the window.
Rectangle {
    id: tip
    property Item area
    property string text
    readonly property bool hovered: area ? (area.containsMouse !== undefined ? area.containsMouse : area.hovered === true)
                                           && !area.pressed : false
    property bool due: false

    parent: area && area.Window.window ? area.Window.window.contentItem : null
    z: 1000
    visible: due && hovered && text.length > 0
    width: Math.min(label.implicitWidth + 16, 320)
    height: label.implicitHeight + 10
    radius: 5
    color: "#2b2930"
    border.color: Qt.rgba(1, 1, 1, 0.15)
    onHoveredChanged: if (!hovered) due = false

    Timer {
        interval: 700
        running: tip.hovered && !tip.due
        onTriggered: {
            if (!tip.area || !tip.parent)
                return
            const below = tip.area.mapToItem(tip.parent, 0, tip.area.height + 6)
            tip.x = Math.max(4, Math.min(below.x + (tip.area.width - tip.width) / 2, tip.parent.width - tip.width - 4))
            tip.y = below.y + tip.height > tip.parent.height - 4
                    ? tip.area.mapToItem(tip.parent, 0, 0).y - tip.height - 6 : below.y
            tip.due = true
        }
    }

    Text {
        id: label
        x: 8
        y: 5
        width: Math.min(implicitWidth, 304)
        text: tip.text
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        color: Theme.primary
        font: Theme.font(Theme.TextStyle.callout)
    }
}
