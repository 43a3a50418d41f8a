import QtQuick
import Corvelle
import Corvelle.Models

// The Low Power banner on the ready and running screens while the system's
// power saving is on (not in the marketing pictures): "Turn Off" (disabled,
// with a spinner, while a request runs) and the power settings. What it
// shows comes from Banners.lowPower(); no space at all while hidden.
Item {
    id: banner
    readonly property var content: Banners.lowPower(LowPowerWatch.on, LowPowerWatch.busy, Previews.marketing)
    visible: content.shown
    implicitWidth: 480
    implicitHeight: visible ? row.height + 24 : 0

    PaintedShape {
        anchors.fill: parent
        radius: 12
        color: Qt.rgba(Theme.yellow.r, Theme.yellow.g, Theme.yellow.b, 0.14)
    }

    Item {
        id: row
        x: 12
        y: 12
        width: parent.width - 24
        height: Math.max(texts.implicitHeight, actions.height)

        Symbol {
            id: icon
            name: "battery.25percent"
            size: 18
            color: Theme.yellow
            anchors.verticalCenter: parent.verticalCenter
        }

        Column {
            id: texts
            anchors { left: icon.right; leftMargin: 10; verticalCenter: parent.verticalCenter }
            width: Math.max(0, row.width - icon.width - 10 - actions.width - 10)
            spacing: 2
            Text {
                width: parent.width
                text: L.t("Low Power Mode is on")
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                color: Theme.yellow
                font: Theme.systemFont(13, Font.DemiBold)
            }
            Text {
                width: parent.width
                text: L.t("Your Mac slows itself down to save battery, so MTGO may feel slow.")
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                color: Qt.rgba(1, 1, 1, 0.85)
                font: Theme.font(Theme.TextStyle.callout)
            }
        }

        Row {
            id: actions
            anchors { right: parent.right; verticalCenter: parent.verticalCenter }
            spacing: 10
            Spinner {
                objectName: "lowPowerSpinner"
                visible: banner.content.spinner
                color: Theme.yellow
                anchors.verticalCenter: parent.verticalCenter
            }
            PushButton {
                id: turnOff
                objectName: "lowPowerTurnOff"
                text: L.t("Turn Off")
                enabled: banner.content.turnOffEnabled
                anchors.verticalCenter: parent.verticalCenter
                onClicked: LowPowerWatch.turnOff()
                HoverTip {
                    area: turnOff
                    text: L.t("macOS asks for your password to change this setting.")
                }
            }
            // A plain button: the symbol alone.
            Item {
                id: gear
                objectName: "lowPowerSettings"
                width: 22
                height: 22
                anchors.verticalCenter: parent.verticalCenter
                Accessible.role: Accessible.Button
                Accessible.name: L.t("Open Battery settings")
                Accessible.onPressAction: LowPowerWatch.openBatterySettings()
                activeFocusOnTab: true
                Keys.onShortcutOverride: (event) => event.accepted = event.key === Qt.Key_Return || event.key === Qt.Key_Enter
                Keys.onSpacePressed: LowPowerWatch.openBatterySettings()
                Keys.onReturnPressed: LowPowerWatch.openBatterySettings()
                Keys.onEnterPressed: LowPowerWatch.openBatterySettings()
                FocusRing { radius: -1 }
                HoverTip {
                    area: gearArea
                    text: L.t("Open Battery settings")
                }
                Symbol {
                    anchors.centerIn: parent
                    name: "gearshape"
                    size: 16
                    color: Qt.rgba(1, 1, 1, 0.75)
                }
                MouseArea {
                    id: gearArea
                    anchors.fill: parent
                    hoverEnabled: true
                    cursorShape: Qt.PointingHandCursor
                    onClicked: LowPowerWatch.openBatterySettings()
                }
            }
        }
    }
}
