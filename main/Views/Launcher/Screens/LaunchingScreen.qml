import QtQuick
import Corvelle
import Corvelle.Models

// The launcher window's screen for "launching": the client's bar, the step
// and the security hint. LauncherView loads the file of the phase of the
// moment (LauncherScreen.screenView).
Column {
    spacing: 12
    NoticeLabel {
        objectName: "launchingNotice"
        visible: Engine.notice !== undefined
        width: parent.width
        text: Engine.notice !== undefined ? Engine.notice : ""
    }
    PhaseBar {
        objectName: "clientBar"
        width: parent.width
        value: LauncherScreen.clientFraction
    }
    Text {
        objectName: "stepText"
        property bool outsideText: true   // the launch's step
        width: parent.width
        text: LauncherScreen.cut(Engine.stepText)
        textFormat: Text.PlainText
        wrapMode: Text.WrapAtWordBoundaryOrAnywhere
        maximumLineCount: 3
        elide: Text.ElideRight
        color: Theme.primary
        font: Theme.font(Theme.TextStyle.headline)
    }
    Text {
        width: parent.width
        text: L.t("The first launch downloads the MTGO client (~1 GB). Updates install automatically.")
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        color: Theme.secondary
        font: Theme.font(Theme.TextStyle.caption)
    }
    SymbolLabel {
        objectName: "securityHint"
        visible: !Settings.autoConfirmInstall
        symbolName: "hand.tap"
        color: Theme.orange
        textWidth: parent.width - 20
        text: L.t("If an “Application Install – Security Warning” window appears, click Install.")
    }
}
