import QtQuick
import Corvelle.Models

// The keyboard focus drawn: a ring in the theme's focus colour `gap` pixels
// outside the control it stands in (its parent), shown while that control
// (`control`, its parent unless said) has the active focus. Every control that Tab reaches holds one. A control
// that clips its children gives a negative gap (the ring inside its edge).
PaintedShape {
    objectName: "focusRing"
    property Item control: parent
    property real gap: 2
    anchors.fill: parent
    anchors.margins: -(gap + Theme.focusRingWidth)
    z: 100
    visible: control !== null && control.activeFocus
    color: "transparent"
    borderColor: Theme.focusRing
    borderWidth: Theme.focusRingWidth
}
