import QtQuick
import Corvelle.Models

// The install log's last lines, one text per entry in order (equal lines
// are all shown), monospaced, each on one line and cut at the end; at least
// 90 px tall, on a dark rounded box.
Item {
    id: box
    objectName: "logBox"
    implicitHeight: Math.max(90, lines.implicitHeight + 20)

    PaintedShape {
        anchors.fill: parent
        radius: 8
        color: Qt.rgba(0, 0, 0, 0.35)
    }

    Column {
        id: lines
        x: 10
        y: 10
        width: box.width - 20
        spacing: 2
        Repeater {
            model: LauncherScreen.logLines
            Text {
                objectName: "logLine"
                property bool outsideText: true   // the install script's log
                width: lines.width
                text: modelData
                textFormat: Text.PlainText
                elide: Text.ElideRight
                maximumLineCount: 1
                color: Theme.secondary
                font.family: Theme.monoFamily
                font.pixelSize: 11
            }
        }
    }
}
