import QtQuick
import Corvelle
import Corvelle.Models

// The launcher window's screen for "ready": a notice, the banners, the Play
// button (or the required update), the Remote Play card and the facts.
// LauncherView loads the file of the phase of the moment
// (LauncherScreen.screenView).
Column {
    spacing: 18
    NoticeLabel {
        objectName: "readyNotice"
        visible: Engine.notice !== undefined
        width: Math.min(implicitWidth, parent.width)
        anchors.horizontalCenter: parent.horizontalCenter
        symbolName: "info.circle.fill"
        text: Engine.notice !== undefined ? Engine.notice : ""
    }
    LowPowerBanner {
        width: parent.width
    }
    Placed {
        active: Updater.mustUpdate
        width: parent.width
        sourceComponent: Component { RequiredUpdateButton {} }
    }
    PlayButton {
        visible: !Updater.mustUpdate
        width: parent.width
    }
    Placed {
        active: !Previews.marketing
        width: parent.width
        sourceComponent: Component { BetaCard {} }
    }
    FactsRow {
        width: parent.width
    }
}
