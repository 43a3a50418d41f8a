import QtQuick
import Corvelle.Models

// A small indeterminate progress spinner: eight spokes, fading round,
// turning only while it is shown.
Item {
    id: spinner
    property color color: Theme.primary
    implicitWidth: 16
    implicitHeight: 16

    Item {
        id: wheel
        anchors.fill: parent
        Repeater {
            model: 8
            delegate: Rectangle {
                required property int index
                x: wheel.width / 2 - 1
                y: 0
                width: 2
                height: wheel.height * 0.3
                radius: 1
                color: spinner.color
                opacity: 0.2 + 0.8 * index / 7
                transform: Rotation { origin.x: 1; origin.y: wheel.height / 2; angle: index * 45 }
            }
        }
        NumberAnimation on rotation {
            from: 0
            to: 360
            duration: 1000
            loops: Animation.Infinite
            running: spinner.visible
        }
    }
}
