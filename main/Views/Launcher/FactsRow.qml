import QtQuick
import Corvelle
import Corvelle.Models

// The quiet row under the Play button: the total play time when the player
// wants it (whole hours, from one hour on; never in the marketing pictures)
// and three capsules: the engine in use and two fixed reassurances. What it
// shows comes from Banners.facts().
Item {
    id: factsRow
    readonly property var content: Banners.facts(Settings.engine, Settings.showsPlayTime, Engine.playSeconds,
                                                 Previews.marketing)
    implicitWidth: capsules.implicitWidth
    implicitHeight: stack.height

    Column {
        id: stack
        width: parent.width
        spacing: 10

        // The play-time line: its lines centred, wrapping as it needs.
        Item {
            id: playTime
            objectName: "playTimeLine"
            visible: factsRow.content.playTime.length > 0
            width: parent.width
            height: playTimeText.height
            Symbol {
                id: chart
                name: "chart.bar.fill"
                size: 14
                color: Theme.secondary
                x: playTimeText.x - width - 6
                y: 1
            }
            Text {
                id: playTimeText
                objectName: "playTimeText"
                width: Math.min(implicitWidth, playTime.width - chart.width - 6)
                x: (playTime.width - width + chart.width + 6) / 2
                text: factsRow.content.playTime
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                horizontalAlignment: Text.AlignHCenter
                color: Theme.secondary
                font: Theme.font(Theme.TextStyle.callout)
            }
        }

        // Three capsules; when they do not fit side by side each gives up
        // room in proportion, its text shrinking to 80 % before it is cut.
        Row {
            id: capsules
            objectName: "factCapsules"
            anchors.horizontalCenter: parent.horizontalCenter
            spacing: 8
            readonly property real natural: {
                let sum = 0
                for (let i = 0; i < repeater.count; ++i) {
                    const item = repeater.itemAt(i)
                    if (item)
                        sum += item.naturalWidth
                }
                return sum
            }
            readonly property real room: Math.max(0, stack.width - spacing * Math.max(0, repeater.count - 1))
            readonly property real scale: natural > room && natural > 0 ? room / natural : 1

            Repeater {
                id: repeater
                model: factsRow.content.facts
                delegate: Item {
                    id: capsule
                    required property var modelData
                    objectName: "factCapsule"
                    readonly property real naturalWidth: symbol.implicitWidth + 5 + Math.ceil(metrics.advanceWidth) + 18
                    width: Math.floor(naturalWidth * capsules.scale)
                    height: Math.max(symbol.implicitHeight, metrics.height) + 10

                    TextMetrics {
                        id: metrics
                        font: label.font
                        text: capsule.modelData.text
                    }
                    PaintedShape {
                        anchors.fill: parent
                        radius: -1
                        color: Qt.rgba(1, 1, 1, 0.06)
                    }
                    Symbol {
                        id: symbol
                        objectName: "factSymbol"
                        x: 9
                        anchors.verticalCenter: parent.verticalCenter
                        name: capsule.modelData.symbol
                        size: 10
                        color: Theme.accent
                    }
                    Text {
                        id: label
                        objectName: "factText"
                        anchors { left: symbol.right; leftMargin: 5; verticalCenter: parent.verticalCenter }
                        width: Math.max(0, capsule.width - symbol.implicitWidth - 5 - 18)
                        text: capsule.modelData.text
                        textFormat: Text.PlainText
                        maximumLineCount: 1
                        elide: Text.ElideRight
                        fontSizeMode: Text.HorizontalFit
                        minimumPixelSize: 8
                        color: Theme.secondary
                        font: Theme.font(Theme.TextStyle.caption)
                    }
                }
            }
        }
    }
}
