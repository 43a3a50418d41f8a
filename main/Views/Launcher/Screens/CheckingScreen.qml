import QtQuick
import Corvelle
import Corvelle.Models

// The launcher window's screen for while the launcher looks at the
// installation: a spinner. LauncherView loads the file of the phase of the
// moment (LauncherScreen.screenView).
Item {
    implicitHeight: 32
    Item {
        id: spinner
        objectName: "checkingSpinner"
        width: 28
        height: 28
        anchors.horizontalCenter: parent.horizontalCenter
        Repeater {
            model: 8
            Rectangle {
                required property int index
                x: 12 + 11 * Math.sin(index * Math.PI / 4)
                y: 12 - 11 * Math.cos(index * Math.PI / 4)
                width: 4
                height: 4
                radius: 2
                color: Theme.primary
                opacity: 0.2 + 0.8 * index / 7
            }
        }
        RotationAnimation on rotation {
            running: spinner.visible
            loops: Animation.Infinite
            from: 0
            to: 360
            duration: 1000
        }
    }
}
