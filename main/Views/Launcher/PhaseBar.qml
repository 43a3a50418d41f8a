import QtQuick
import Corvelle.Models

// A linear progress bar: determinate at `value` (0...1, made finite and
// clamped by the model), or indeterminate, a segment running across, while
// `value` is undefined.
Item {
    id: bar
    property var value
    readonly property bool indeterminate: value === undefined || value === null
    implicitHeight: 6

    PaintedShape {
        anchors.fill: parent
        radius: -1
        color: Qt.rgba(1, 1, 1, 0.12)
    }
    Item {
        anchors.fill: parent
        clip: true
        PaintedShape {
            objectName: "barFill"
            visible: !bar.indeterminate && width > 0
            width: bar.indeterminate ? 0 : Math.round(bar.width * bar.value)
            height: parent.height
            radius: -1
            color: Theme.accent
        }
        PaintedShape {
            id: runner
            objectName: "barRunner"
            visible: bar.indeterminate
            width: bar.width * 0.3
            height: parent.height
            radius: -1
            color: Theme.accent
            NumberAnimation on x {
                running: bar.indeterminate && bar.visible
                loops: Animation.Infinite
                from: -runner.width
                to: bar.width
                duration: 1400
            }
        }
    }
}
