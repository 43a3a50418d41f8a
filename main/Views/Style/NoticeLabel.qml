import QtQuick
import Corvelle.Models

// A symbol beside an outside text (a notice, a failure message), in the
// system orange: wrapped to the width, at most `lines` lines, cut at the end.
Item {
    id: notice
    property string text
    property string symbolName: "exclamationmark.triangle.fill"
    property color color: Theme.orange
    property int lines: 5
    implicitWidth: symbol.implicitWidth + 6 + body.implicitWidth
    implicitHeight: Math.max(symbol.implicitHeight, body.implicitHeight)

    Symbol {
        id: symbol
        y: 1
        name: notice.symbolName
        size: body.font.pixelSize + 2
        color: notice.color
    }
    Text {
        id: body
        objectName: "noticeText"
        property bool outsideText: true
        x: symbol.implicitWidth + 6
        width: notice.width - x
        text: LauncherScreen.cut(notice.text)
        textFormat: Text.PlainText
        wrapMode: Text.WrapAtWordBoundaryOrAnywhere
        maximumLineCount: notice.lines
        elide: Text.ElideRight
        color: notice.color
        font: Theme.font(Theme.TextStyle.callout)
    }
}
