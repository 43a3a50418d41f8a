import QtQuick
import Corvelle
import Corvelle.Models

// In place of the Play button while this version is too old to play: the
// wide "Update to play" button (Return presses it), enabled only while a
// release is on offer and no download or install runs; without a release,
// the hint to connect. What it shows comes from Banners.requiredUpdate().
Item {
    id: required
    readonly property var content: Banners.requiredUpdate(Updater.availableVersion, Updater.stateKind)
    implicitWidth: 320
    implicitHeight: stack.height

    Column {
        id: stack
        width: parent.width
        spacing: 8

        // The button draws no disabled look of its own: it fades here.
        Item {
            width: parent.width
            height: button.implicitHeight
            opacity: button.enabled ? 1 : 0.45
            BigButton {
                id: button
                objectName: "requiredUpdate"
                width: parent.width
                text: L.t("Update to play")
                symbolName: "arrow.down.circle.fill"
                isDefault: true
                enabled: required.content.enabled
                onClicked: Updater.install()
            }
        }
        Text {
            objectName: "requiredUpdateHint"
            visible: required.content.connectHint
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            text: L.t("Connect to the internet to download the update.")
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            color: Theme.secondary
            font: Theme.font(Theme.TextStyle.caption)
        }
    }
}
