import QtQuick
import Corvelle.Models

// Placeholder until the real review sheet lands: one button that closes it
// through the review model.
Rectangle {
    implicitWidth: 420
    implicitHeight: 120
    color: Theme.bg

    BigButton {
        objectName: "reviewCloseButton"
        anchors.centerIn: parent
        text: L.t("Done")
        onClicked: ReviewPrompt.close()
    }
}
