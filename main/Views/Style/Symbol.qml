import QtQuick
import Corvelle.Models

// A system symbol by name, drawn with the symbol font. A name without a
// mapping draws nothing (and is logged once).
Text {
    property string name
    property real size: 13
    readonly property bool symbol: true
    text: Symbols.glyph(name)
    textFormat: Text.PlainText
    font.family: Theme.symbolFamily
    font.pixelSize: size
    color: Theme.primary
    Accessible.ignored: true
}
