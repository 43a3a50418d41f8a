import QtQuick
import Corvelle
import Corvelle.Models

// The launcher window's screen for "running": Show game and Quit MTGO, the
// banners and the Remote Play card. LauncherView loads the file of the phase
// of the moment (LauncherScreen.screenView).
Column {
    spacing: 16
    NoticeLabel {
        objectName: "runningNotice"
        visible: Engine.notice !== undefined
        width: parent.width
        text: Engine.notice !== undefined ? Engine.notice : ""
    }
    Row {
        anchors.horizontalCenter: parent.horizontalCenter
        spacing: 8
        BigButton {
            objectName: "showGameButton"
            text: L.t("Show game")
            onClicked: Engine.showGame()
        }
        BigButton {
            objectName: "quitGameButton"
            secondary: true
            text: L.t("Quit MTGO")
            onClicked: Engine.stopGame()
        }
    }
    MemoryBanner {
        width: parent.width
    }
    LowPowerBanner {
        width: parent.width
    }
    Placed {
        active: !Previews.marketing
        width: parent.width
        sourceComponent: Component { BetaCard {} }
    }
}
