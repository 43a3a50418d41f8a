import QtQuick
import QtQuick.Controls
import Corvelle
import Corvelle.Models

// The engine choice on Apple silicon: the picker (greyed out while the game
// installs, starts or runs), and under it the restart hint or, while the
// chosen engine is missing, the install note with its button. Empty on other
// machines.
Column {
    id: picker
    spacing: 6
    readonly property bool shownHere: Platform.appleSilicon

    Item {
        visible: picker.shownHere
        width: parent.width
        implicitHeight: engineBox.implicitHeight
        Text {
            anchors.verticalCenter: parent.verticalCenter
            text: L.t("Engine")
            textFormat: Text.PlainText
            color: Theme.primary
            font: Theme.font(Theme.TextStyle.body)
        }
        ComboBox {
            id: engineBox
            objectName: "enginePicker"
            anchors.right: parent.right
            width: 290
            enabled: SettingsRows.enginePickerEnabled
            model: Settings.engineChoices()
            textRole: "title"
            valueRole: "value"
            font: Theme.font(Theme.TextStyle.body)
            currentIndex: Settings.enginePreference === "rosetta" ? 1 : 0
            onActivated: (index) => SettingsRows.chooseEngine(valueAt(index))
        }
    }

    SymbolLabel {
        objectName: "engineRestartHint"
        visible: picker.shownHere && SettingsRows.engineNote === "restart"
        symbolName: "arrow.clockwise"
        color: Theme.secondary
        font: Theme.font(Theme.TextStyle.caption)
        textWidth: picker.width - 20
        text: L.t("Quit MTGO to switch engines. The change needs a restart of the game.")
    }

    Item {
        objectName: "engineInstallNote"
        visible: picker.shownHere && SettingsRows.engineNote === "install"
        width: parent.width
        implicitHeight: Math.max(installNote.implicitHeight, installButton.implicitHeight)
        SymbolLabel {
            id: installNote
            anchors { left: parent.left; top: parent.top }
            symbolName: "arrow.down.circle"
            color: Theme.orange
            font: Theme.font(Theme.TextStyle.caption)
            textWidth: parent.width - installButton.width - 40
            text: SettingsRows.installNote
        }
        Button {
            Keys.onShortcutOverride: (event) => event.accepted = event.key === Qt.Key_Return || event.key === Qt.Key_Enter
            Keys.onReturnPressed: clicked()
            Keys.onEnterPressed: clicked()
            id: installButton
            objectName: "engineInstallButton"
            anchors { right: parent.right; top: parent.top }
            text: L.t("Install")
            onClicked: SettingsRows.installEngine()
        }
    }
}
