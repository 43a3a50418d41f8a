import QtQuick
import Corvelle
import Corvelle.Models

// The launcher window's screen for "needsRosetta": why Rosetta 2 is needed
// and the button that installs it. LauncherView loads the file of the phase
// of the moment (LauncherScreen.screenView).
Column {
    spacing: 14
    Text {
        width: parent.width
        text: L.t("Running the Windows version of MTGO on Apple Silicon requires Apple's Rosetta 2.")
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        color: Theme.primary
        font: Theme.font(Theme.TextStyle.body)
    }
    BigButton {
        objectName: "installRosettaButton"
        text: L.t("Install Rosetta 2")
        onClicked: Engine.installRosetta()
    }
}
