import QtQuick
import QtQuick.Controls
import Corvelle
import Corvelle.Models

// The preferences: every control reads Settings and writes it at once. Which
// rows show is SettingsRows.rows (the engine row on Apple silicon only, the
// rendering picker or its fixed value by the engine in effect); the rows
// stand here in the order that list gives them.
Item {
    id: panel
    implicitHeight: rows.implicitHeight + 32

    readonly property var shownRows: SettingsRows.rows
    function has(name) { return shownRows.indexOf(name) >= 0 }

    PaintedShape {
        anchors.fill: parent
        radius: 12
        color: Qt.rgba(1, 1, 1, 0.05)
    }

    Column {
        id: rows
        x: 16
        y: 16
        width: panel.width - 32
        spacing: 14

        // 1: the interface size, one segment per display mode.
        Item {
            objectName: "row_display"
            visible: panel.has("display")
            width: parent.width
            implicitHeight: Math.max(displayLabel.implicitHeight, segments.height)
            Text {
                id: displayLabel
                anchors.verticalCenter: parent.verticalCenter
                text: L.t("Interface")
                textFormat: Text.PlainText
                color: Theme.primary
                font: Theme.font(Theme.TextStyle.body)
            }
            Row {
                id: segments
                objectName: "displaySegments"
                anchors { right: parent.right; verticalCenter: parent.verticalCenter }
                height: 26
                Repeater {
                    model: Settings.displayChoices()
                    Item {
                        objectName: "display_" + modelData.value
                        readonly property bool selected: Settings.display === modelData.value
                        width: Math.max(84, segmentText.implicitWidth + 20)
                        height: 26
                        Accessible.role: Accessible.RadioButton
                        Accessible.name: modelData.title
                        Accessible.checked: selected
                        activeFocusOnTab: true
                        Keys.onShortcutOverride: (event) => event.accepted = event.key === Qt.Key_Return || event.key === Qt.Key_Enter
                        Keys.onSpacePressed: Settings.display = modelData.value
                        Keys.onReturnPressed: Settings.display = modelData.value
                        Keys.onEnterPressed: Settings.display = modelData.value
                        FocusRing { radius: 8 }
                        PaintedShape {
                            anchors.fill: parent
                            radius: 6
                            color: parent.selected ? Qt.rgba(1, 1, 1, 0.22) : Qt.rgba(1, 1, 1, 0.06)
                        }
                        Text {
                            id: segmentText
                            anchors.centerIn: parent
                            text: modelData.title
                            textFormat: Text.PlainText
                            color: Theme.primary
                            font: Theme.font(Theme.TextStyle.callout)
                        }
                        MouseArea {
                            anchors.fill: parent
                            cursorShape: Qt.PointingHandCursor
                            onClicked: Settings.display = modelData.value
                        }
                    }
                }
            }
        }

        // 2: what the chosen mode means.
        Text {
            objectName: "row_displayDetail"
            visible: panel.has("displayDetail")
            width: parent.width
            wrapMode: Text.Wrap
            textFormat: Text.PlainText
            color: Theme.secondary
            font: Theme.font(Theme.TextStyle.caption)
            text: {
                const choices = Settings.displayChoices()
                for (let i = 0; i < choices.length; ++i)
                    if (choices[i].value === Settings.display)
                        return choices[i].detail
                return ""
            }
        }

        // 3: the engine (Apple silicon).
        EnginePicker {
            objectName: "row_engine"
            visible: panel.has("engine")
            width: parent.width
        }

        // 4a: the renderer, on the x86_64 engine.
        Item {
            objectName: "row_renderPicker"
            visible: panel.has("renderPicker")
            width: parent.width
            implicitHeight: renderBox.implicitHeight
            Text {
                anchors.verticalCenter: parent.verticalCenter
                text: L.t("Rendering")
                textFormat: Text.PlainText
                color: Theme.primary
                font: Theme.font(Theme.TextStyle.body)
            }
            ComboBox {
                id: renderBox
                objectName: "renderPicker"
                anchors.right: parent.right
                width: 290
                model: SettingsRows.renderItems
                textRole: "title"
                valueRole: "value"
                font: Theme.font(Theme.TextStyle.body)
                currentIndex: {
                    const items = SettingsRows.renderItems
                    for (let i = 0; i < items.length; ++i)
                        if (items[i].value === Settings.render)
                            return i
                    return 0
                }
                onActivated: (index) => Settings.render = valueAt(index)
            }
        }

        // 4b: the native engine renders in software; the stored choice stays.
        Column {
            objectName: "row_renderFixed"
            visible: panel.has("renderFixed")
            width: parent.width
            spacing: 4
            Item {
                width: parent.width
                implicitHeight: fixedValue.implicitHeight
                Text {
                    text: L.t("Rendering")
                    textFormat: Text.PlainText
                    color: Theme.primary
                    font: Theme.font(Theme.TextStyle.body)
                }
                Text {
                    id: fixedValue
                    objectName: "renderFixedValue"
                    anchors.right: parent.right
                    text: SettingsRows.renderFixedTitle
                    textFormat: Text.PlainText
                    color: Theme.secondary
                    font: Theme.font(Theme.TextStyle.body)
                }
            }
            Text {
                width: parent.width
                wrapMode: Text.Wrap
                textFormat: Text.PlainText
                color: Theme.secondary
                font: Theme.font(Theme.TextStyle.caption)
                text: L.t("The native engine always uses software rendering: GPU modes made MTGO freeze after login. They can be tried on the x86_64 engine.")
            }
        }

        Rectangle {
            objectName: "row_divider1"
            visible: panel.has("divider1")
            width: parent.width
            height: 1
            color: Qt.rgba(1, 1, 1, 0.5)
            opacity: 0.3
        }

        AccentSwitch {
            objectName: "row_playTime"
            visible: panel.has("playTime")
            width: parent.width
            text: L.t("Show total play time")
            checked: Settings.playTimeWanted
            onToggled: (value) => SettingsRows.setPlayTime(value)
        }
        AccentSwitch {
            objectName: "row_sound"
            visible: panel.has("sound")
            width: parent.width
            text: L.t("Sound")
            checked: Settings.sound
            onToggled: (value) => Settings.sound = value
        }
        AccentSwitch {
            objectName: "row_cmdAsCtrl"
            visible: panel.has("cmdAsCtrl")
            width: parent.width
            text: L.t("⌘ works as Ctrl (copy/paste)")
            checked: Settings.cmdAsCtrl
            onToggled: (value) => Settings.cmdAsCtrl = value
        }
        AccentSwitch {
            objectName: "row_autoConfirmInstall"
            visible: panel.has("autoConfirmInstall")
            width: parent.width
            text: L.t("Confirm MTGO install and updates automatically")
            checked: Settings.autoConfirmInstall
            onToggled: (value) => Settings.autoConfirmInstall = value
        }
        AccentSwitch {
            objectName: "row_autoRestartOnFreeze"
            visible: panel.has("autoRestartOnFreeze")
            width: parent.width
            text: L.t("Restart MTGO automatically if it freezes")
            checked: Settings.autoRestartOnFreeze
            onToggled: (value) => Settings.autoRestartOnFreeze = value
        }
        AccentSwitch {
            objectName: "row_keepAwake"
            visible: panel.has("keepAwake")
            width: parent.width
            text: L.t("Keep my Mac awake while I play")
            checked: Settings.keepAwake
            onToggled: (value) => Settings.keepAwake = value
        }
        AccentSwitch {
            objectName: "row_rememberWindow"
            visible: panel.has("rememberWindow")
            width: parent.width
            text: L.t("Remember the game window's size and place")
            checked: Settings.rememberWindow
            onToggled: (value) => Settings.rememberWindow = value
        }
        AccentSwitch {
            objectName: "row_longSessionWarning"
            visible: panel.has("longSessionWarning")
            width: parent.width
            text: L.t("Warn about long sessions")
            checked: Settings.longSessionWarning
            onToggled: (value) => Settings.longSessionWarning = value
        }
        AccentSwitch {
            objectName: "row_lowMemoryWarning"
            visible: panel.has("lowMemoryWarning")
            width: parent.width
            text: L.t("Warn when my Mac is low on memory")
            checked: Settings.lowMemoryWarning
            onToggled: (value) => Settings.lowMemoryWarning = value
        }
        AccentSwitch {
            objectName: "row_shareUsage"
            visible: panel.has("shareUsage")
            width: parent.width
            text: L.t("Share anonymous usage statistics")
            checked: Settings.shareUsage
            onToggled: (value) => Settings.shareUsage = value
        }
        AccentSwitch {
            objectName: "row_showLauncher"
            visible: panel.has("showLauncher")
            width: parent.width
            text: L.t("Show this window at startup")
            checked: Settings.showLauncher
            onToggled: (value) => Settings.showLauncher = value
        }
        AccentSwitch {
            objectName: "row_quitWithGame"
            visible: panel.has("quitWithGame")
            width: parent.width
            text: L.t("Close the launcher when the game exits")
            checked: Settings.quitWithGame
            onToggled: (value) => Settings.quitWithGame = value
        }

        // 18: Remote Play's mode; the feature's name is passed in as it is.
        Column {
            objectName: "row_keepRemoteOn"
            visible: panel.has("keepRemoteOn")
            width: parent.width
            spacing: 4
            AccentSwitch {
                objectName: "keepRemoteOnSwitch"
                width: parent.width
                text: L.f("Keep %@ on after the game ends", ["Remote Play"])
                checked: Settings.keepRemoteOn
                onToggled: (value) => SettingsRows.setKeepRemoteOn(value)
            }
            Text {
                width: parent.width
                wrapMode: Text.Wrap
                textFormat: Text.PlainText
                color: Theme.secondary
                font: Theme.font(Theme.TextStyle.caption)
                text: L.f("When it's on, your Mac doesn't fall asleep while %@ is on. You can also choose this on the %@ card.",
                          ["Remote Play", "Remote Play"])
            }
        }

        Rectangle {
            objectName: "row_divider2"
            visible: panel.has("divider2")
            width: parent.width
            height: 1
            color: Qt.rgba(1, 1, 1, 0.5)
            opacity: 0.3
        }

        AccentSwitch {
            objectName: "row_allowClientFileFixes"
            visible: panel.has("allowClientFileFixes")
            width: parent.width
            text: L.t("Allow fixes that change MTGO's files")
            checked: Settings.allowClientFileFixes
            onToggled: (value) => Settings.allowClientFileFixes = value
        }
        Text {
            objectName: "row_fixesNote"
            visible: panel.has("fixesNote")
            width: parent.width
            wrapMode: Text.Wrap
            textFormat: Text.PlainText
            color: Theme.secondary
            font: Theme.font(Theme.TextStyle.caption)
            text: SettingsRows.fixesNote
        }
        Text {
            objectName: "row_applyNote"
            visible: panel.has("applyNote")
            width: parent.width
            wrapMode: Text.Wrap
            textFormat: Text.PlainText
            color: Theme.secondary
            font: Theme.font(Theme.TextStyle.caption)
            text: L.t("Changes apply the next time MTGO starts.")
        }
    }
}
