import QtQuick
import Corvelle
import Corvelle.Models

// The launcher window's screen for "needsInstall": what the installation sets
// up and needs, and the Install button. LauncherView loads the file of the
// phase of the moment (LauncherScreen.screenView).
Column {
    spacing: 14
    Text {
        width: parent.width
        text: L.t("Corvelle sets up everything MTGO needs, once, and applies all its fixes.")
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        color: Theme.primary
        font: Theme.font(Theme.TextStyle.body)
    }
    SymbolLabel {
        symbolName: "internaldrive"
        text: L.t("~5 GB of disk space, 15–30 minutes")
    }
    SymbolLabel {
        symbolName: "wifi"
        text: L.t("Internet connection required")
    }
    Item {
        width: 1
        height: 8
    }
    BigButton {
        objectName: "installButton"
        text: L.t("Install")
        onClicked: Engine.install()
    }
}
