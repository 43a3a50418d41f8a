import QtQuick
import Corvelle.Models

// The launcher window's content: one screen per phase of the engine, each
// with the action that phase needs. The window is 560 wide and as tall as
// this content (implicitHeight) at every change.
Rectangle {
    id: root
    implicitWidth: 560
    implicitHeight: body.y + body.implicitHeight + 56
    color: Theme.bg

    readonly property string phase: Engine.phase

    Shortcut {
        sequence: "Ctrl+,"
        onActivated: Launcher.openSettings()
    }

    Text {
        id: title
        property bool outsideText: true   // the product's name
        anchors { top: parent.top; topMargin: 36; horizontalCenter: parent.horizontalCenter }
        text: Launcher.brandName
        textFormat: Text.PlainText
        color: "white"
        font: Theme.systemFont(30, Font.Bold)
    }

    Text {
        id: gear
        anchors { top: parent.top; right: parent.right; margins: 14 }
        text: L.t("Settings…")
        textFormat: Text.PlainText
        color: gearArea.containsMouse ? Theme.primary : Theme.secondary
        font: Theme.font(Theme.TextStyle.body)
        MouseArea {
            id: gearArea
            anchors.fill: parent
            hoverEnabled: true
            cursorShape: Qt.PointingHandCursor
            onClicked: Launcher.openSettings()
        }
    }

    Column {
        id: body
        anchors { top: title.bottom; topMargin: 28; horizontalCenter: parent.horizontalCenter }
        width: parent.width - 80
        spacing: 18

        Text {
            id: headline
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.WordWrap
            textFormat: Text.PlainText
            color: "white"
            font: Theme.font(Theme.TextStyle.title2)
            text: {
                switch (root.phase) {
                case "checking": return L.t("Checking the installation…")
                case "needsRosetta": return L.t("Rosetta 2 is needed to run the game on this Mac.")
                case "needsInstall": return L.t("MTGO is not installed yet.")
                case "installing": return L.t("Installing MTGO…")
                case "ready": return L.t("MTGO is ready.")
                case "launching": return L.t("Starting MTGO…")
                case "running": return L.t("MTGO is running.")
                case "failed": return L.t("Something went wrong.")
                }
                return ""
            }
        }

        // Outside text: the failure message, the step and the notice; a
        // long one is cut at the end.
        Text {
            property bool outsideText: true
            width: parent.width
            visible: text.length > 0
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.WrapAtWordBoundaryOrAnywhere
            maximumLineCount: 6
            elide: Text.ElideRight
            textFormat: Text.PlainText
            color: root.phase === "failed" ? Theme.orange : Theme.secondary
            font: Theme.font(Theme.TextStyle.body)
            text: root.phase === "failed" ? Engine.phaseMessage
                  : (root.phase === "installing" || root.phase === "launching"
                     || (root.phase === "checking" && Engine.stepText.length > 0)) ? Engine.stepText
                  : (Engine.notice !== undefined ? Engine.notice : "")
        }

        Rectangle {
            visible: root.phase === "installing"
            width: parent.width
            height: 6
            radius: 3
            color: Qt.rgba(1, 1, 1, 0.1)
            Rectangle {
                width: parent.width * Math.max(0, Math.min(1, Engine.progress))
                height: parent.height
                radius: 3
                color: Theme.accent
            }
        }

        // The install log's last lines, behind a toggle.
        Text {
            objectName: "installLogToggle"
            readonly property bool offered: root.phase === "installing" || root.phase === "failed"
            visible: offered
            anchors.horizontalCenter: parent.horizontalCenter
            text: Engine.showInstallLog ? L.t("Hide details") : L.t("Show details")
            textFormat: Text.PlainText
            color: toggleArea.containsMouse ? Theme.primary : Theme.secondary
            font: Theme.font(Theme.TextStyle.callout)
            MouseArea {
                id: toggleArea
                anchors.fill: parent
                hoverEnabled: true
                cursorShape: Qt.PointingHandCursor
                onClicked: Engine.showInstallLog = !Engine.showInstallLog
            }
        }

        Rectangle {
            visible: (root.phase === "installing" || root.phase === "failed") && Engine.showInstallLog
            width: parent.width
            height: logText.implicitHeight + 16
            radius: 4
            color: Qt.rgba(0, 0, 0, 0.35)
            Text {
                id: logText
                objectName: "installLogTail"
                property bool outsideText: true   // the script's own log
                anchors { left: parent.left; right: parent.right; top: parent.top; margins: 8 }
                text: Engine.logTail.join("\n")
                textFormat: Text.PlainText
                wrapMode: Text.WrapAnywhere
                maximumLineCount: 12
                elide: Text.ElideRight
                color: Theme.secondary
                font.family: Theme.monoFamily
                font.pixelSize: 11
            }
        }

        Row {
            anchors.horizontalCenter: parent.horizontalCenter
            spacing: 12

            BigButton {
                visible: root.phase === "needsRosetta"
                objectName: "installRosettaButton"
                isDefault: true
                text: L.t("Install Rosetta 2")
                onClicked: Engine.installRosetta()
            }
            BigButton {
                visible: root.phase === "needsInstall"
                objectName: "installButton"
                isDefault: true
                text: L.t("Install")
                onClicked: Engine.install()
            }
            BigButton {
                visible: root.phase === "ready"
                objectName: "playButton"
                isDefault: true
                text: L.t("Play")
                onClicked: Engine.play()
            }
            BigButton {
                visible: root.phase === "running"
                objectName: "showButton"
                text: L.t("Show MTGO")
                onClicked: Engine.showGame()
            }
            BigButton {
                visible: root.phase === "running"
                secondary: true
                objectName: "stopButton"
                text: L.t("Stop MTGO")
                onClicked: Engine.stopGame()
            }
            BigButton {
                visible: root.phase === "failed"
                objectName: "retryButton"
                isDefault: true
                text: L.t("Try Again")
                onClicked: Engine.refresh()
            }
        }
    }

    Text {
        anchors { bottom: parent.bottom; bottomMargin: 12; horizontalCenter: parent.horizontalCenter }
        text: L.f("Version %@", [Launcher.version])
        textFormat: Text.PlainText
        color: Theme.tertiary
        font: Theme.font(Theme.TextStyle.caption)
    }
}
