import QtQuick
import Corvelle.Models

// Placeholder until the real screen-access intro lands: one button that
// declines, as closing the sheet does.
Rectangle {
    implicitWidth: 420
    implicitHeight: 120
    color: Theme.bg

    BigButton {
        objectName: "accessCancelButton"
        anchors.centerIn: parent
        secondary: true
        text: L.t("Cancel")
        onClicked: RemoteHelper.declineAccess()
    }
}
