import QtQuick
import Corvelle
import Corvelle.Models

// The sheet that explains, before the system asks, why Remote Play needs to
// record the screen and the system's sound. 460 wide whatever the language
// (the texts wrap), dark. "Not now" (Escape) turns Remote Play off;
// "Continue" (Return) goes on to the system's prompt or its settings page.
// The launcher window presents it while RemoteHelper.showAccessIntro is
// true; a close by the window manager counts as "Not now" there.
Rectangle {
    id: intro
    objectName: "screenAccessIntro"
    implicitWidth: 460
    implicitHeight: content.implicitHeight + 48
    color: Theme.bg

    component StepRow: Row {
        id: step
        property int number
        property string text
        width: parent.width
        spacing: 10
        Item {
            width: 22
            height: 22
            PaintedShape {
                anchors.fill: parent
                radius: -1
                color: Qt.rgba(Theme.accent.r, Theme.accent.g, Theme.accent.b, 0.25)
            }
            Text {
                property bool outsideText: true   // a number
                anchors.centerIn: parent
                text: step.number
                textFormat: Text.PlainText
                color: Theme.accent
                font.family: Theme.digitsFamily
                font.pixelSize: 13
                font.bold: true
            }
        }
        Text {
            width: parent.width - 32
            topPadding: 3
            text: step.text
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            color: Theme.primary
            font: Theme.font(Theme.TextStyle.body)
        }
    }

    Column {
        id: content
        x: 24
        y: 24
        width: 460 - 48
        spacing: 14

        Row {
            spacing: 12
            Symbol {
                name: "ipad.landscape"
                size: 30
                color: Theme.accent
                font.weight: Font.DemiBold
                anchors.verticalCenter: parent.verticalCenter
            }
            Text {
                width: content.width - 42
                anchors.verticalCenter: parent.verticalCenter
                text: L.t("Turn on Remote Play")
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                color: Theme.primary
                font: Theme.systemFont(17, Font.Bold)
            }
        }

        Text {
            width: parent.width
            text: L.t("Remote Play shows MTGO on your iPad, iPhone or another device. macOS asks for your permission twice: for the screen and for the sound. Please allow both.")
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            color: Theme.primary
            font: Theme.font(Theme.TextStyle.body)
        }

        Column {
            width: parent.width
            spacing: 10
            StepRow {
                number: 1
                text: L.t("macOS will ask about recording the screen. Choose Open System Settings.")
            }
            StepRow {
                number: 2
                text: L.t("Turn on Corvelle in the list.")
            }
            // What the user will switch on in the system's settings.
            Item {
                objectName: "illustration"
                width: parent.width
                height: picture.height
                Accessible.ignored: true
                Item {
                    id: picture
                    x: 32
                    width: parent.width - 32
                    height: pictureRow.implicitHeight + 16
                    PaintedShape {
                        anchors.fill: parent
                        radius: 9
                        color: Qt.rgba(1, 1, 1, 0.07)
                    }
                    Item {
                        id: pictureRow
                        x: 12
                        y: 8
                        width: parent.width - 24
                        implicitHeight: Math.max(26, 22)
                        Image {
                            id: appIcon
                            width: 26
                            height: 26
                            anchors.verticalCenter: parent.verticalCenter
                            source: Launcher.iconURL
                            sourceSize: Qt.size(52, 52)
                            smooth: true
                            mipmap: true
                        }
                        Text {
                            property bool outsideText: true   // the product's name
                            anchors { left: appIcon.right; leftMargin: 10; right: toggle.left; rightMargin: 10;
                                      verticalCenter: parent.verticalCenter }
                            text: Launcher.brandName
                            textFormat: Text.PlainText
                            elide: Text.ElideRight
                            color: Theme.primary
                            font: Theme.systemFont(14)
                        }
                        Item {
                            id: toggle
                            width: 38
                            height: 22
                            anchors { right: parent.right; verticalCenter: parent.verticalCenter }
                            PaintedShape {
                                anchors.fill: parent
                                radius: -1
                                color: Theme.green
                            }
                            PaintedShape {
                                width: 18
                                height: 18
                                x: parent.width - 20
                                y: 2
                                radius: -1
                                color: "white"
                            }
                        }
                    }
                }
            }
            StepRow {
                number: 3
                text: L.t("Later, when your device connects, macOS asks about system audio. Choose Allow. This lets Corvelle mute MTGO on this Mac while you play from your device.")
            }
        }

        Text {
            width: parent.width
            text: L.t("Only the MTGO window and its sound go to your device, and only while Remote Play is on. Nothing is saved.")
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            color: Theme.secondary
            font: Theme.font(Theme.TextStyle.callout)
        }

        Item {
            width: parent.width
            height: Math.max(notNow.implicitHeight, go.implicitHeight) + 4
            BigButton {
                id: notNow
                objectName: "notNowButton"
                y: 4
                secondary: true
                isCancel: true
                text: L.t("Not now")
                onClicked: RemoteHelper.declineAccess()
            }
            BigButton {
                id: go
                objectName: "continueButton"
                y: 4
                anchors.right: parent.right
                isDefault: true
                text: L.t("Continue")
                onClicked: RemoteHelper.continueAccess()
            }
        }
    }
}
