import QtQuick
import Corvelle.Models

// The settings window's content. Its panels come with their own work.
Rectangle {
    color: "#17171c"

    Text {
        anchors { top: parent.top; left: parent.left; margins: 24 }
        text: L.t("Settings")
        textFormat: Text.PlainText
        color: "white"
        font.pixelSize: 22
        font.weight: Font.Bold
    }
}
