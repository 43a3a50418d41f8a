import QtQuick
import Corvelle.Models

// A text beside a symbol (the symbol leading). The caller passes the text
// already localised, or marks it outside text; it is always shown plain.
Row {
    id: label
    property string symbolName
    property alias text: body.text
    property alias font: body.font
    property color color: Theme.primary
    property bool outsideText: false
    // The width the text may take before it wraps; 0 for one line.
    property real textWidth: 0
    spacing: 6

    Symbol {
        name: label.symbolName
        size: body.font.pixelSize + 2
        color: label.color
        anchors.verticalCenter: label.textWidth > 0 ? undefined : parent.verticalCenter
    }
    Text {
        id: body
        property bool outsideText: label.outsideText
        width: label.textWidth > 0 ? label.textWidth : implicitWidth
        textFormat: Text.PlainText
        wrapMode: label.textWidth > 0 ? Text.Wrap : Text.NoWrap
        elide: Text.ElideNone
        color: label.color
        font: Theme.font(Theme.TextStyle.callout)
    }
}
