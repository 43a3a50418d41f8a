import QtQuick
import Corvelle.Models

// The settings' toggle: its label, a flexible gap of at least 12 px and the
// switch (a 40 x 24 capsule: the accent gradient when on, faint white when
// off, a white knob 2 px inside it, at the trailing end when on). Only the
// switch takes taps; each says toggled(the new value), and the view sets its
// model, whose value comes back through `checked`. Tab reaches it; Space
// and Return toggle it. The knob slides in 0.15 s.
Item {
    id: root
    property alias text: label.text
    property bool checked: false
    property bool outsideText: false
    signal toggled(bool value)

    activeFocusOnTab: true
    // Space and Return press it while it has the focus (Return before any
    // default button of the window).
    Keys.onShortcutOverride: (event) => event.accepted = event.key === Qt.Key_Return || event.key === Qt.Key_Enter
    Keys.onSpacePressed: root.toggled(!root.checked)
    Keys.onReturnPressed: root.toggled(!root.checked)
    Keys.onEnterPressed: root.toggled(!root.checked)

    implicitWidth: label.implicitWidth + 12 + track.width
    implicitHeight: Math.max(label.implicitHeight, track.height)

    Text {
        id: label
        property bool outsideText: root.outsideText
        anchors { left: parent.left; right: track.left; rightMargin: 12; verticalCenter: parent.verticalCenter }
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        color: Theme.primary
        font: Theme.font(Theme.TextStyle.body)
        Accessible.ignored: true
    }

    Item {
        id: track
        objectName: "switch"
        width: 40
        height: 24
        anchors { right: parent.right; verticalCenter: parent.verticalCenter }
        Accessible.role: Accessible.Button
        Accessible.name: ""
        Accessible.checkable: true
        Accessible.checked: root.checked
        Accessible.onPressAction: root.toggled(!root.checked)

        PaintedShape {
            anchors.fill: parent
            radius: -1
            color: Qt.rgba(1, 1, 1, 0.16)
        }
        PaintedShape {
            objectName: "onTrack"
            anchors.fill: parent
            radius: -1
            gradient: true
            opacity: root.checked ? 1 : 0
            Behavior on opacity { NumberAnimation { duration: 150; easing.type: Easing.InOutQuad } }
        }
        PaintedShape {
            id: knob
            objectName: "knob"
            width: 20 + 2 * shadowExtent
            height: width
            inset: shadowExtent
            y: 2 - shadowExtent
            x: (root.checked ? track.width - 22 : 2) - shadowExtent
            radius: -1
            color: "white"
            shadowColor: Qt.rgba(0, 0, 0, 0.25)
            shadowRadius: 1
            shadowOffsetY: 1
            Behavior on x { NumberAnimation { duration: 150; easing.type: Easing.InOutQuad } }
        }
        FocusRing {
            control: root
            radius: -1
        }
        MouseArea {
            anchors.fill: parent
            cursorShape: Qt.PointingHandCursor
            onClicked: root.toggled(!root.checked)
        }
    }
}
