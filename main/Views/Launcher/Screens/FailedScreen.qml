import QtQuick
import Corvelle
import Corvelle.Models

// The launcher window's screen for "failed": the failure, the log and Retry
// and Open logs. LauncherView loads the file of the phase of the moment
// (LauncherScreen.screenView).
Column {
    spacing: 12
    NoticeLabel {
        objectName: "failureMessage"
        width: parent.width
        lines: 8
        text: Engine.phaseMessage
    }
    LogBox {
        width: parent.width
    }
    Row {
        spacing: 8
        BigButton {
            objectName: "retryButton"
            text: L.t("Retry")
            onClicked: LauncherScreen.retry()
        }
        BigButton {
            objectName: "openLogsButton"
            secondary: true
            text: L.t("Open logs")
            onClicked: Engine.openLogs()
        }
    }
}
