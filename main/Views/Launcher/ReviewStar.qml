import QtQuick
import QtQuick.Controls
import Corvelle
import Corvelle.Models

// One star of the review sheet: the whole square takes clicks; the pointer
// over it is written to ReviewPrompt.hover (and taken back on leaving).
Item {
    id: star
    property int number: 1
    property bool lit: false
    property real symbolSize: 30
    width: 40
    height: 40
    Accessible.role: Accessible.Button
    Accessible.name: L.f("%d of 5", [number])
    Accessible.onPressAction: ReviewSheet.pressStar(number)
    activeFocusOnTab: true
    Keys.onShortcutOverride: (event) => event.accepted = event.key === Qt.Key_Return || event.key === Qt.Key_Enter
    Keys.onSpacePressed: ReviewSheet.pressStar(number)
    Keys.onReturnPressed: ReviewSheet.pressStar(number)
    Keys.onEnterPressed: ReviewSheet.pressStar(number)
    FocusRing { radius: 8 }

    Symbol {
        anchors.centerIn: parent
        name: star.lit ? "star.fill" : "star"
        size: star.symbolSize
        color: star.lit ? Theme.orange : Theme.secondary
    }
    MouseArea {
        id: area
        objectName: "starArea"
        anchors.fill: parent
        hoverEnabled: true
        cursorShape: Qt.PointingHandCursor
        onEntered: ReviewSheet.hoverEnter(star.number)
        // A star hidden by the page it changed leaves too, while that page
        // change is still being applied: the hover goes back after it.
        onExited: Qt.callLater(ReviewSheet.hoverLeave, star.number)
        onClicked: ReviewSheet.pressStar(star.number)
    }
    ToolTip.visible: area.containsMouse
    ToolTip.delay: 600
    ToolTip.text: L.f("%d of 5", [number])
}
