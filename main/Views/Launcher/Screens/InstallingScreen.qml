import QtQuick
import Corvelle
import Corvelle.Models

// The launcher window's screen for "installing": the bar, the step and its
// details, and the carousel. LauncherView loads the file of the phase of the
// moment (LauncherScreen.screenView).
Column {
    id: installing
    spacing: 12
    PhaseBar {
        objectName: "installBar"
        width: parent.width
        value: LauncherScreen.installFraction
    }
    Text {
        width: parent.width
        text: L.t("Getting MTGO ready…")
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        color: Theme.primary
        font: Theme.font(Theme.TextStyle.headline)
    }
    Item {
        width: parent.width
        height: Math.max(step.visible ? step.implicitHeight : 0, details.visible ? details.implicitHeight : 0)
        Text {
            id: step
            objectName: "stepText"
            property bool outsideText: true   // the install script's step
            visible: Engine.showInstallLog && !Previews.marketing
            anchors { left: parent.left; right: details.visible ? details.left : parent.right; rightMargin: 12 }
            text: LauncherScreen.cut(Engine.stepText)
            textFormat: Text.PlainText
            elide: Text.ElideRight
            maximumLineCount: 1
            color: Theme.secondary
            font: Theme.font(Theme.TextStyle.callout)
        }
        Text {
            id: details
            objectName: "detailsButton"
            visible: !Previews.marketing
            anchors { right: parent.right; verticalCenter: parent.verticalCenter }
            text: Engine.showInstallLog ? L.t("Hide details") : L.t("Show details")
            textFormat: Text.PlainText
            color: detailsArea.containsMouse ? Qt.lighter(Theme.accent, 1.2) : Theme.accent
            font: Theme.font(Theme.TextStyle.caption)
            Accessible.role: Accessible.Button
            Accessible.name: text
            Accessible.onPressAction: Engine.showInstallLog = !Engine.showInstallLog
            activeFocusOnTab: true
            Keys.onShortcutOverride: (event) => event.accepted = event.key === Qt.Key_Return || event.key === Qt.Key_Enter
            Keys.onSpacePressed: Engine.showInstallLog = !Engine.showInstallLog
            Keys.onReturnPressed: Engine.showInstallLog = !Engine.showInstallLog
            Keys.onEnterPressed: Engine.showInstallLog = !Engine.showInstallLog
            FocusRing { radius: 4 }
            MouseArea {
                id: detailsArea
                anchors.fill: parent
                anchors.margins: -4
                hoverEnabled: true
                cursorShape: Qt.PointingHandCursor
                onClicked: Engine.showInstallLog = !Engine.showInstallLog
            }
        }
    }
    LogBox {
        visible: Engine.showInstallLog
        width: parent.width
    }
    Text {
        width: parent.width
        text: L.t("You can minimize this window, the installation will keep going.")
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        color: Theme.secondary
        font: Theme.font(Theme.TextStyle.caption)
    }
    BenefitsCarousel {
        width: parent.width
    }
}
