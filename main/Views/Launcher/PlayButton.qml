import QtQuick
import Corvelle
import Corvelle.Models

// The ready screen's Play button and, where Remote Play can run, its side
// button at the trailing end: the Remote Play switch (a green track when on,
// dark when off, light grey while screen recording still has to be allowed).
// The whole is as wide as its parent gives and as tall as the Play label
// needs; Return presses Play. When the side button shows and what a click on
// it does are PlaySwitch's.
Item {
    id: root
    readonly property real sideWidth: PlaySwitch.shown ? sideLabel.width + 28 : 0
    implicitWidth: 320
    implicitHeight: playLabel.implicitHeight + 34

    Shortcut {
        sequences: ["Return", "Enter"]
        enabled: root.visible && root.enabled
        onActivated: Engine.play()
    }

    // The accent gradient on a rounded rectangle, with its orange shadow.
    PaintedShape {
        anchors.fill: parent
        anchors.margins: -shadowExtent
        inset: shadowExtent
        radius: 12
        gradient: true
        shadowColor: Qt.rgba(Theme.accent.r, Theme.accent.g, Theme.accent.b, 0.35)
        shadowRadius: 12
        shadowOffsetY: 4
    }

    // Play: the whole width (the side button lies over its trailing part).
    Item {
        id: play
        objectName: "playButton"
        anchors.fill: parent
        Accessible.role: Accessible.Button
        Accessible.name: L.t("Play")
        Accessible.onPressAction: Engine.play()
        activeFocusOnTab: true
        Keys.onShortcutOverride: (event) => event.accepted = event.key === Qt.Key_Return || event.key === Qt.Key_Enter
        Keys.onSpacePressed: Engine.play()
        Keys.onReturnPressed: Engine.play()
        Keys.onEnterPressed: Engine.play()
        FocusRing { radius: 14 }

        // Pressed: a black layer over the Play part only, following the
        // rounded corners on the leading side.
        Item {
            visible: playArea.pressed
            width: parent.width - root.sideWidth
            height: parent.height
            clip: true
            PaintedShape {
                width: parent.width + (root.sideWidth > 0 ? 12 : 0)
                height: parent.height
                radius: 12
                color: Qt.rgba(0, 0, 0, 0.18)
            }
        }
        Row {
            id: playLabel
            anchors.centerIn: parent
            spacing: 8
            Symbol {
                name: "play.fill"
                size: 21
                color: "white"
                anchors.verticalCenter: parent.verticalCenter
            }
            Text {
                text: L.t("Play")
                textFormat: Text.PlainText
                color: "white"
                font: Theme.systemFont(19, Font.DemiBold)
                anchors.verticalCenter: parent.verticalCenter
            }
        }
        MouseArea {
            id: playArea
            anchors.fill: parent
            cursorShape: Qt.PointingHandCursor
            onClicked: Engine.play()
        }
    }

    // Remote Play: the trailing part, on a darker layer that follows the
    // rounded corners on the trailing side.
    Item {
        id: side
        objectName: "remotePlayButton"
        visible: PlaySwitch.shown
        anchors { top: parent.top; bottom: parent.bottom; right: parent.right }
        width: root.sideWidth
        clip: true
        Accessible.role: Accessible.Button
        Accessible.name: "Remote Play"
        Accessible.checkable: true
        Accessible.checked: PlaySwitch.on
        Accessible.onPressAction: PlaySwitch.click()
        activeFocusOnTab: true
        Keys.onShortcutOverride: (event) => event.accepted = event.key === Qt.Key_Return || event.key === Qt.Key_Enter
        Keys.onSpacePressed: PlaySwitch.click()
        Keys.onReturnPressed: PlaySwitch.click()
        Keys.onEnterPressed: PlaySwitch.click()
        FocusRing { radius: 10; gap: -3 }

        PaintedShape {
            x: -12
            width: parent.width + 12
            height: parent.height
            radius: 12
            color: Qt.rgba(0, 0, 0, sideArea.pressed ? 0.22 + 0.18 * (1 - 0.22) : 0.22)
        }

        Column {
            id: sideLabel
            anchors.centerIn: parent
            spacing: 5
            Row {
                anchors.horizontalCenter: parent.horizontalCenter
                spacing: 5
                width: Math.min(implicitWidth, 112)
                Symbol {
                    id: ipad
                    name: "ipad.landscape"
                    size: 13
                    color: "white"
                    anchors.verticalCenter: parent.verticalCenter
                }
                Text {
                    objectName: "remotePlayName"
                    // The feature's name, the same in every language.
                    property bool outsideText: true
                    width: Math.min(implicitWidth, 112 - ipad.width - 5)
                    text: "Remote Play"
                    textFormat: Text.PlainText
                    color: "white"
                    font: Theme.systemFont(12, Font.DemiBold)
                    fontSizeMode: Text.HorizontalFit
                    minimumPixelSize: 9
                    maximumLineCount: 1
                    wrapMode: Text.NoWrap
                    anchors.verticalCenter: parent.verticalCenter
                }
            }
            // The switch: a 38 x 22 capsule, its knob at the trailing end
            // when on.
            Item {
                objectName: "remotePlayTrack"
                property string state: PlaySwitch.track
                anchors.horizontalCenter: parent.horizontalCenter
                width: 38
                height: 22
                PaintedShape {
                    anchors.fill: parent
                    radius: -1
                    color: PlaySwitch.trackColor
                }
                PaintedShape {
                    id: knob
                    objectName: "remotePlayKnob"
                    width: 18 + 2 * shadowExtent
                    height: width
                    inset: shadowExtent
                    y: 2 - shadowExtent
                    x: (PlaySwitch.on ? 38 - 20 : 2) - shadowExtent
                    radius: -1
                    color: "white"
                    shadowColor: Qt.rgba(0, 0, 0, 0.3)
                    shadowRadius: 1
                    shadowOffsetY: 1
                    Behavior on x { NumberAnimation { duration: 150; easing.type: Easing.OutQuad } }
                }
            }
        }

        MouseArea {
            id: sideArea
            anchors.fill: parent
            hoverEnabled: true
            cursorShape: Qt.PointingHandCursor
            onClicked: PlaySwitch.click()
        }
        HoverTip {
            objectName: "remotePlayTip"
            area: sideArea
            text: PlaySwitch.tooltip
        }
    }
}
