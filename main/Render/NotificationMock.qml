import QtQuick
import Corvelle.Models

// A drawn system notification banner, for the screenshot renderer only: the
// application's icon, the title with "now" beside it and the text below,
// white on a dark grey rounded card with a soft shadow and a faint edge.
// The title and the text are given; they are shown as plain text.
Item {
    id: mock
    property string title
    property string text

    implicitWidth: 480
    implicitHeight: content.implicitHeight + 28

    PaintedShape {
        objectName: "notificationCard"
        anchors.fill: parent
        anchors.margins: -shadowExtent
        inset: shadowExtent
        radius: 18
        continuous: true
        color: Qt.rgba(0.17, 0.17, 0.17, 1)
        borderColor: Qt.rgba(1, 1, 1, 0.1)
        borderWidth: 1
        shadowColor: Qt.rgba(0, 0, 0, 0.45)
        shadowRadius: 18
        shadowOffsetX: 0
        shadowOffsetY: 8
    }

    Row {
        id: content
        x: 14
        y: 14
        width: parent.width - 28
        spacing: 12

        Image {
            objectName: "notificationIcon"
            width: 40
            height: 40
            source: Launcher.iconURL
            sourceSize: Qt.size(80, 80)
            fillMode: Image.PreserveAspectFit
            smooth: true
            asynchronous: false
        }

        Column {
            width: content.width - 40 - content.spacing
            spacing: 3

            Item {
                width: parent.width
                height: Math.max(titleText.implicitHeight, nowText.implicitHeight)
                Text {
                    id: titleText
                    objectName: "notificationTitle"
                    anchors { left: parent.left; right: nowText.left; rightMargin: 8; top: parent.top }
                    text: mock.title
                    textFormat: Text.PlainText
                    elide: Text.ElideRight
                    maximumLineCount: 1
                    color: "white"
                    font: Theme.systemFont(14, Font.DemiBold)
                }
                Text {
                    id: nowText
                    objectName: "notificationTime"
                    anchors { right: parent.right; top: parent.top }
                    text: L.t("now")
                    textFormat: Text.PlainText
                    color: Theme.secondary
                    font: Theme.font(Theme.TextStyle.caption)
                }
            }

            Text {
                objectName: "notificationText"
                width: parent.width
                text: mock.text
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                color: "white"
                font: Theme.systemFont(13)
            }
        }
    }
}
