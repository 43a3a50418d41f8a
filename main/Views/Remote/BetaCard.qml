import QtQuick
import Corvelle
import Corvelle.Models

// The Remote Play card below the Play button on the ready and running
// screens. It keeps nothing: its state, texts, steps and which controls
// show come from BetaCardModel, and every control calls one operation of
// it. Takes the width its parent gives; as tall as its content.
Item {
    id: card
    objectName: "betaCard"
    readonly property var remote: BetaCardModel
    readonly property int qrSide: remote.qrSide > 0 && remote.qrText.length > 0 ? remote.qrSide : 0

    width: parent ? parent.width : implicitWidth
    implicitWidth: 480
    implicitHeight: stack.implicitHeight + 28

    // A link-style button: accent text, underlined under the pointer.
    component LinkButton: Text {
        id: link
        property int pixelSize: 12   // the callout size
        signal clicked()
        textFormat: Text.PlainText
        color: Theme.accent
        font.family: Theme.fontFamily
        font.pixelSize: pixelSize
        font.underline: linkArea.containsMouse
        Accessible.role: Accessible.Button
        Accessible.name: text
        Accessible.onPressAction: link.clicked()
        activeFocusOnTab: true
        Keys.onShortcutOverride: (event) => event.accepted = event.key === Qt.Key_Return || event.key === Qt.Key_Enter
        Keys.onSpacePressed: link.clicked()
        Keys.onReturnPressed: link.clicked()
        Keys.onEnterPressed: link.clicked()
        FocusRing { radius: 4 }
        MouseArea {
            id: linkArea
            anchors.fill: parent
            hoverEnabled: true
            cursorShape: Qt.PointingHandCursor
            onClicked: link.clicked()
        }
    }

    PaintedShape {
        anchors.fill: parent
        radius: 12
        color: Qt.rgba(1, 1, 1, 0.05)
    }

    // The support form, opened by "Report a problem". Only a card that is
    // on screen presents it.
    Sheet {
        objectName: "supportSheet"
        shown: SupportSender.shownFromRemote && card.visible
        source: "../Settings/SupportReportView.qml"
        onDismissed: SupportSender.shownFromRemote = false
    }

    Column {
        id: stack
        x: 14
        y: 14
        width: card.width - 28
        spacing: 10

        // The header: the text column, and the QR code at the trailing end.
        Item {
            id: header
            width: parent.width
            height: Math.max(textColumn.implicitHeight, card.qrSide)

            Column {
                id: textColumn
                width: parent.width - (card.qrSide > 0 ? card.qrSide + 14 : 0)
                spacing: 10

                // Title row: symbol, name and badge, and the switch while the game runs.
                Item {
                    width: parent.width
                    height: Math.max(titleLeft.implicitHeight, headerSwitch.visible ? headerSwitch.height : 0)
                    Row {
                        id: titleLeft
                        anchors.verticalCenter: parent.verticalCenter
                        spacing: 10
                        Symbol {
                            name: "ipad.landscape"
                            size: 17
                            color: Theme.accent
                            anchors.verticalCenter: parent.verticalCenter
                        }
                        Row {
                            spacing: 6
                            anchors.verticalCenter: parent.verticalCenter
                            Text {
                                objectName: "featureName"
                                property bool outsideText: true   // the feature's name, never translated
                                text: "Remote Play"
                                textFormat: Text.PlainText
                                color: Theme.primary
                                font: Theme.font(Theme.TextStyle.headline)
                                anchors.verticalCenter: parent.verticalCenter
                            }
                            Item {
                                width: badge.implicitWidth + 12
                                height: badge.implicitHeight + 4
                                anchors.verticalCenter: parent.verticalCenter
                                PaintedShape {
                                    anchors.fill: parent
                                    radius: -1
                                    color: Qt.rgba(Theme.accent.r, Theme.accent.g, Theme.accent.b, 0.25)
                                }
                                Text {
                                    id: badge
                                    anchors.centerIn: parent
                                    text: L.t("Beta")
                                    textFormat: Text.PlainText
                                    color: Theme.accent
                                    font: Theme.systemFont(10, Font.Bold)
                                }
                            }
                        }
                    }

                    // The Remote Play switch (Settings.protectedMode).
                    Item {
                        id: headerSwitch
                        objectName: "headerSwitch"
                        visible: card.remote.headerSwitch
                        readonly property bool on: card.remote.switchOn
                        width: 40
                        height: 24
                        anchors { right: parent.right; verticalCenter: parent.verticalCenter }
                        Accessible.role: Accessible.CheckBox
                        Accessible.name: "Remote Play"
                        Accessible.checkable: true
                        Accessible.checked: on
                        Accessible.onPressAction: card.remote.setSwitch(!on)
                        activeFocusOnTab: true
                        Keys.onShortcutOverride: (event) => event.accepted = event.key === Qt.Key_Return || event.key === Qt.Key_Enter
                        Keys.onSpacePressed: card.remote.setSwitch(!on)
                        Keys.onReturnPressed: card.remote.setSwitch(!on)
                        Keys.onEnterPressed: card.remote.setSwitch(!on)
                        FocusRing { radius: -1 }
                        HoverTip {
                            area: switchArea
                            text: L.t("For safety, the game starts with a few limits that don't affect gameplay.")
                        }
                        PaintedShape {
                            anchors.fill: parent
                            radius: -1
                            color: headerSwitch.on ? Theme.accent : Qt.rgba(1, 1, 1, 0.16)
                        }
                        PaintedShape {
                            width: 20
                            height: 20
                            y: 2
                            x: headerSwitch.on ? parent.width - 22 : 2
                            radius: -1
                            color: "white"
                        }
                        MouseArea {
                            id: switchArea
                            anchors.fill: parent
                            hoverEnabled: true
                            cursorShape: Qt.PointingHandCursor
                            onClicked: card.remote.setSwitch(!headerSwitch.on)
                        }
                    }
                }

                // Status row: the dot, the state's title, "Restart MTGO".
                Item {
                    width: parent.width
                    height: Math.max(stateTitle.implicitHeight, restartLink.visible ? restartLink.implicitHeight : 0)
                    PaintedShape {
                        objectName: "stateDot"
                        width: 9
                        height: 9
                        radius: -1
                        color: card.remote.dotColor
                        anchors.verticalCenter: parent.verticalCenter
                    }
                    Text {
                        id: stateTitle
                        objectName: "stateTitle"
                        x: 17
                        width: parent.width - 17 - (restartLink.visible ? restartLink.implicitWidth + 8 : 0)
                        anchors.verticalCenter: parent.verticalCenter
                        text: card.remote.title
                        textFormat: Text.PlainText
                        wrapMode: Text.Wrap
                        color: Theme.primary
                        font: Theme.systemFont(12, Font.DemiBold)
                    }
                    LinkButton {
                        id: restartLink
                        objectName: "restartMTGOLink"
                        visible: card.remote.restartLink
                        anchors { right: parent.right; verticalCenter: parent.verticalCenter }
                        text: L.t("Restart MTGO")
                        onClicked: card.remote.restartGame()
                    }
                }

                // Screen access: the settings page, or Remote Play off.
                Row {
                    visible: card.remote.accessButtons
                    leftPadding: 17
                    spacing: 16
                    LinkButton {
                        objectName: "openSettingsLink"
                        text: L.t("Open System Settings")
                        onClicked: card.remote.openSystemSettings()
                    }
                    LinkButton {
                        objectName: "turnOffLink"
                        text: L.t("Turn off")
                        onClicked: card.remote.turnOff()
                    }
                }

                // The state's explanation; the helper's note in orange.
                Text {
                    objectName: "callout"
                    property bool outsideText: card.remote.calloutIsNote
                    visible: text.length > 0
                    width: parent.width
                    text: card.remote.callout
                    textFormat: Text.PlainText
                    wrapMode: Text.WrapAtWordBoundaryOrAnywhere
                    maximumLineCount: 8
                    elide: Text.ElideRight
                    color: card.remote.calloutIsNote ? Theme.orange : Theme.secondary
                    font: Theme.font(Theme.TextStyle.callout)
                }

                // The setup steps.
                Column {
                    objectName: "steps"
                    visible: stepRepeater.count > 0
                    width: parent.width
                    spacing: 8
                    Repeater {
                        id: stepRepeater
                        model: card.remote.steps
                        Row {
                            width: parent.width
                            spacing: 8
                            Item {
                                width: 20
                                height: 20
                                Symbol {
                                    visible: modelData.done
                                    anchors.centerIn: parent
                                    name: "checkmark.circle.fill"
                                    size: 15
                                    color: Theme.green
                                }
                                PaintedShape {
                                    visible: !modelData.done
                                    anchors.fill: parent
                                    radius: -1
                                    color: Qt.rgba(Theme.accent.r, Theme.accent.g, Theme.accent.b, 0.25)
                                }
                                Text {
                                    property bool outsideText: true   // a number
                                    visible: !modelData.done
                                    anchors.centerIn: parent
                                    text: modelData.number
                                    textFormat: Text.PlainText
                                    color: Theme.accent
                                    font.family: Theme.digitsFamily
                                    font.pixelSize: 11
                                    font.bold: true
                                }
                            }
                            Text {
                                objectName: "stepText"
                                readonly property bool strong: modelData.strong
                                readonly property bool done: modelData.done
                                width: parent.width - 28
                                topPadding: 3
                                text: modelData.text
                                textFormat: Text.StyledText
                                wrapMode: Text.WrapAtWordBoundaryOrAnywhere
                                maximumLineCount: 6
                                elide: Text.ElideRight
                                linkColor: card.remote.linkColor
                                color: modelData.done ? Theme.secondary : (modelData.strong ? Theme.accent : Theme.primary)
                                font: Theme.systemFont(12, modelData.strong ? Font.DemiBold : Font.Normal)
                                onLinkActivated: (link) => card.remote.openLink(link)
                            }
                        }
                    }
                }

                // The Remote Play page, for a Mac that was never approved.
                Text {
                    objectName: "pageLink"
                    visible: text.length > 0
                    width: parent.width
                    text: card.remote.pageLink
                    textFormat: Text.StyledText
                    wrapMode: Text.Wrap
                    linkColor: card.remote.linkColor
                    color: Theme.secondary
                    font: Theme.font(Theme.TextStyle.callout)
                    onLinkActivated: (link) => card.remote.openLink(link)
                }
            }

            QRCode {
                id: qr
                objectName: "qrCode"
                visible: card.qrSide > 0
                anchors.right: parent.right
                width: card.qrSide
                height: card.qrSide
                text: card.remote.qrText
                Accessible.role: Accessible.Graphic
                Accessible.name: text
            }
        }

        // The mode choice: until the game ends, or always.
        Column {
            objectName: "modeList"
            visible: card.remote.modeList
            width: parent.width
            spacing: 8
            Repeater {
                model: [
                    { always: false, title: L.t("Until I quit MTGO"), subtitle: L.f("%@ turns off with the game", ["Remote Play"]) },
                    { always: true, title: L.t("Always, until I turn it off"),
                      subtitle: L.t("Start the game from your device any time Corvelle is open. Your Mac won't fall asleep") }
                ]
                Item {
                    id: modeRow
                    objectName: modelData.always ? "alwaysModeRow" : "gameModeRow"
                    readonly property bool selected: modelData.always ? card.remote.alwaysModeSelected : card.remote.gameModeSelected
                    width: parent.width
                    height: modeContent.implicitHeight + 18
                    Accessible.role: Accessible.RadioButton
                    Accessible.name: modelData.title
                    Accessible.checked: selected
                    Accessible.onPressAction: card.remote.chooseMode(modelData.always)
                    activeFocusOnTab: true
                    Keys.onShortcutOverride: (event) => event.accepted = event.key === Qt.Key_Return || event.key === Qt.Key_Enter
                    Keys.onSpacePressed: card.remote.chooseMode(modelData.always)
                    Keys.onReturnPressed: card.remote.chooseMode(modelData.always)
                    Keys.onEnterPressed: card.remote.chooseMode(modelData.always)
                    FocusRing { radius: 11 }
                    PaintedShape {
                        anchors.fill: parent
                        radius: 9
                        color: "transparent"
                        borderColor: modeRow.selected ? Theme.accent : Qt.rgba(1, 1, 1, 0.15)
                        borderWidth: 1.5
                    }
                    Row {
                        id: modeContent
                        x: 12
                        y: 9
                        width: parent.width - 24
                        spacing: 10
                        Symbol {
                            name: modeRow.selected ? "largecircle.fill.circle" : "circle"
                            size: 15
                            color: modeRow.selected ? Theme.accent : Theme.secondary
                        }
                        Column {
                            width: parent.width - 25
                            spacing: 2
                            Text {
                                width: parent.width
                                text: modelData.title
                                textFormat: Text.PlainText
                                wrapMode: Text.Wrap
                                color: Theme.primary
                                font: Theme.systemFont(12, Font.DemiBold)
                            }
                            Text {
                                width: parent.width
                                text: modelData.subtitle
                                textFormat: Text.PlainText
                                wrapMode: Text.Wrap
                                color: Theme.secondary
                                font: Theme.font(Theme.TextStyle.caption)
                            }
                        }
                    }
                    MouseArea {
                        anchors.fill: parent
                        cursorShape: Qt.PointingHandCursor
                        onClicked: card.remote.chooseMode(modelData.always)
                    }
                }
            }
        }

        // Kept on: the Mac stays awake, but not on battery.
        Text {
            objectName: "sleepNote"
            visible: card.remote.sleepNote
            width: parent.width
            text: L.t("Your Mac won't fall asleep while Remote Play is on. The screen can turn off or lock, the game still starts from your device.")
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            color: Theme.secondary
            font: Theme.font(Theme.TextStyle.callout)
        }
        Text {
            objectName: "batteryNote"
            visible: card.remote.batteryNote
            width: parent.width
            text: L.t("On battery your Mac sleeps as usual. Plug in the charger to keep Remote Play available.")
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            color: Theme.orange
            font: Theme.font(Theme.TextStyle.caption)
        }

        SmallButton {
            objectName: "restartWithRemoteButton"
            visible: card.remote.restartWithRemote
            text: L.t("Restart the game with Remote Play")
            onClicked: card.remote.restartWithRemotePlay()
        }

        Row {
            visible: card.remote.keepOnQuestion
            spacing: 10
            SmallButton {
                objectName: "keepOnButton"
                text: L.t("Keep it on")
                anchors.verticalCenter: parent.verticalCenter
                onClicked: card.remote.keepItOn()
            }
            SmallButton {
                objectName: "noThanksButton"
                secondary: true
                text: L.t("No, thanks")
                anchors.verticalCenter: parent.verticalCenter
                onClicked: card.remote.noThanks()
            }
        }

        Text {
            objectName: "caption"
            visible: card.remote.caption
            width: parent.width
            text: L.t("For safety, the game starts with a few limits that don't affect gameplay.")
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            color: Theme.secondary
            font: Theme.font(Theme.TextStyle.caption)
        }

        LinkButton {
            objectName: "reportLink"
            visible: card.remote.reportLink
            text: L.t("Report a problem")
            pixelSize: 10   // the caption size
            onClicked: card.remote.reportProblem()
        }
    }
}
