import QtQuick
import Corvelle.Models

// The settings window's content. Its panels come with their own work.
Rectangle {
    color: Theme.bg

    Text {
        anchors { top: parent.top; left: parent.left; margins: 24 }
        text: L.t("Settings")
        textFormat: Text.PlainText
        color: "white"
        font: Theme.systemFont(22, Font.Bold)
    }
}
