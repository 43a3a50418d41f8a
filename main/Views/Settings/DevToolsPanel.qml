import QtQuick
import QtQuick.Controls
import Corvelle
import Corvelle.Models

// Test events, only on a machine whose support folder held ".dev-tools" at
// start: pretend the update feed offers an optional or a required update,
// or reset that. The status line is not localised.
Item {
    id: panel
    implicitHeight: column.implicitHeight + 32

    PaintedShape {
        anchors.fill: parent
        radius: 12
        color: Qt.rgba(Theme.orange.r, Theme.orange.g, Theme.orange.b, 0.1)
    }

    Column {
        id: column
        x: 16
        y: 16
        width: panel.width - 32
        spacing: 10

        SymbolLabel {
            symbolName: "hammer.fill"
            color: Theme.orange
            font: Theme.font(Theme.TextStyle.headline)
            text: L.t("Test events (only on this Mac)")
        }
        Text {
            width: parent.width
            wrapMode: Text.Wrap
            textFormat: Text.PlainText
            color: Theme.secondary
            font: Theme.font(Theme.TextStyle.caption)
            text: L.t("Imitates outside events to look at the screens. Resets when Corvelle restarts.")
        }
        Row {
            spacing: 10
            Button {
                Keys.onShortcutOverride: (event) => event.accepted = event.key === Qt.Key_Return || event.key === Qt.Key_Enter
                Keys.onReturnPressed: clicked()
                Keys.onEnterPressed: clicked()
                objectName: "simulateOptionalButton"
                text: L.t("Update available")
                onClicked: SettingsRows.simulate("optional")
            }
            Button {
                Keys.onShortcutOverride: (event) => event.accepted = event.key === Qt.Key_Return || event.key === Qt.Key_Enter
                Keys.onReturnPressed: clicked()
                Keys.onEnterPressed: clicked()
                objectName: "simulateRequiredButton"
                text: L.t("Required update")
                onClicked: SettingsRows.simulate("required")
            }
        }
        Row {
            spacing: 10
            Button {
                Keys.onShortcutOverride: (event) => event.accepted = event.key === Qt.Key_Return || event.key === Qt.Key_Enter
                Keys.onReturnPressed: clicked()
                Keys.onEnterPressed: clicked()
                id: resetButton
                objectName: "simulateResetButton"
                text: L.t("Reset")
                onClicked: SettingsRows.simulate("none")
            }
            Text {
                objectName: "simulationStatus"
                property bool outsideText: true   // shown as it is, not localised
                anchors.verticalCenter: resetButton.verticalCenter
                text: SettingsRows.simulationStatus
                textFormat: Text.PlainText
                color: Theme.secondary
                font: Theme.font(Theme.TextStyle.caption)
            }
        }
    }
}
