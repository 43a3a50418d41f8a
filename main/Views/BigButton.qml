import QtQuick

// The large button of the launcher screens.
Rectangle {
    id: button
    property string text
    property bool primary: true
    signal clicked()

    implicitWidth: Math.max(180, label.implicitWidth + 48)
    implicitHeight: 44
    radius: 10
    color: !enabled ? "#3a3a40" : primary ? (area.pressed ? "#2f6fd6" : "#3b82f6") : (area.pressed ? "#34343a" : "#2a2a30")
    border.color: primary ? "transparent" : "#4a4a52"
    activeFocusOnTab: true
    Accessible.role: Accessible.Button
    Accessible.name: text
    Accessible.onPressAction: button.clicked()
    Keys.onReturnPressed: button.clicked()
    Keys.onSpacePressed: button.clicked()

    Text {
        id: label
        anchors.centerIn: parent
        text: button.text
        textFormat: Text.PlainText
        color: "white"
        font.pixelSize: 16
        font.weight: Font.DemiBold
    }
    MouseArea {
        id: area
        anchors.fill: parent
        enabled: button.enabled
        cursorShape: Qt.PointingHandCursor
        onClicked: button.clicked()
    }
}
