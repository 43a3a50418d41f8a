import QtQuick
import QtQuick.Controls
import Corvelle.Models

// Help: Repair (only when the game is ready), the logs folder, the support
// form (a sheet over the settings window while SupportSender.shown) and the
// detailed-logging switch with its note.
Item {
    id: panel
    implicitHeight: column.implicitHeight + 32

    PaintedShape {
        anchors.fill: parent
        radius: 12
        color: Qt.rgba(1, 1, 1, 0.05)
    }

    Column {
        id: column
        x: 16
        y: 16
        width: panel.width - 32
        spacing: 10

        Text {
            text: L.t("Help")
            textFormat: Text.PlainText
            color: Theme.secondary
            font: Theme.systemFont(Theme.font(Theme.TextStyle.subheadline).pixelSize, Font.Bold)
        }

        Row {
            anchors.horizontalCenter: parent.horizontalCenter
            spacing: 10
            Button {
                Keys.onShortcutOverride: (event) => event.accepted = event.key === Qt.Key_Return || event.key === Qt.Key_Enter
                Keys.onReturnPressed: clicked()
                Keys.onEnterPressed: clicked()
                objectName: "repairButton"
                text: L.t("Repair")
                enabled: SettingsRows.repairEnabled
                hoverEnabled: true
                ToolTip.visible: hovered
                ToolTip.delay: 600
                ToolTip.text: L.t("Reinstall the MTGO client (your data is kept) and re-apply the fixes")
                onClicked: SettingsRows.repair()
            }
            Button {
                Keys.onShortcutOverride: (event) => event.accepted = event.key === Qt.Key_Return || event.key === Qt.Key_Enter
                Keys.onReturnPressed: clicked()
                Keys.onEnterPressed: clicked()
                objectName: "logsButton"
                text: L.t("Logs")
                onClicked: Engine.openLogs()
            }
            Button {
                Keys.onShortcutOverride: (event) => event.accepted = event.key === Qt.Key_Return || event.key === Qt.Key_Enter
                Keys.onReturnPressed: clicked()
                Keys.onEnterPressed: clicked()
                objectName: "contactSupportButton"
                text: L.t("Contact support")
                hoverEnabled: true
                ToolTip.visible: hovered
                ToolTip.delay: 600
                ToolTip.text: L.t("Describe the problem and send it to support with Corvelle's logs")
                onClicked: SupportSender.open()
            }
        }

        Switch {
            objectName: "detailedLogsSwitch"
            text: L.t("Detailed logging")
            checked: Settings.detailedLogs
            onToggled: Settings.detailedLogs = checked
            leftPadding: 0
        }

        Text {
            width: parent.width
            wrapMode: Text.Wrap
            textFormat: Text.PlainText
            color: Theme.secondary
            font: Theme.font(Theme.TextStyle.caption)
            text: L.t("Turn on if support asks you to, then start MTGO and repeat the problem. Applies from the next game start.")
        }
    }

    Sheet {
        objectName: "supportSheet"
        shown: SupportSender.shown
        title: L.t("Contact support")
        source: "SupportReportView.qml"
        onDismissed: SupportSender.shown = false
    }
}
