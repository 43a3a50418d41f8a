import QtQuick
import Corvelle
import Corvelle.Models

// The install screen's card of rotating slides on the shared BenefitsModel:
// a heading with two chevrons (the user's steps), the current slide (its
// picture from the bundle, or its icon tile when it has none) and a dot per
// slide. The rotation runs only while the card is on screen: it starts the
// model's timer when it appears and stops it when it goes. A step fades
// from one slide to the next; an index set directly shows at once.
Item {
    id: card
    property string heading: L.f("Why players choose %@", [Launcher.brandName])

    readonly property bool onScreen: visible && Window.window !== null
                                     && Window.visibility !== Window.Hidden
                                     && Window.visibility !== Window.Minimized
    onOnScreenChanged: onScreen ? BenefitsModel.start() : BenefitsModel.stop()
    Component.onCompleted: if (onScreen) BenefitsModel.start()
    Component.onDestruction: BenefitsModel.stop()

    implicitWidth: 512
    implicitHeight: stack.height + 28

    PaintedShape {
        objectName: "carouselCard"
        anchors.fill: parent
        radius: 12
        color: Qt.rgba(1, 1, 1, 0.05)
    }

    Column {
        id: stack
        x: 14
        y: 14
        width: parent.width - 28
        spacing: 12

        Item {
            width: parent.width
            height: Math.max(headingText.implicitHeight, chevrons.height)
            Text {
                id: headingText
                objectName: "carouselHeading"
                anchors { left: parent.left; right: chevrons.left; rightMargin: 8; verticalCenter: parent.verticalCenter }
                text: card.heading
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                color: Theme.secondary
                font: Theme.systemFont(10, Font.Bold)
            }
            Row {
                id: chevrons
                anchors { right: parent.right; verticalCenter: parent.verticalCenter }
                spacing: 4
                Repeater {
                    model: [{ symbol: "chevron.left", step: -1, name: "carouselBack" },
                            { symbol: "chevron.right", step: 1, name: "carouselForward" }]
                    delegate: Item {
                        required property var modelData
                        objectName: modelData.name
                        width: 22
                        height: 22
                        Accessible.role: Accessible.Button
                        Accessible.name: modelData.step < 0 ? L.t("Previous") : L.t("Next")
                        Accessible.onPressAction: BenefitsModel.jump(modelData.step)
                        activeFocusOnTab: true
                        Keys.onShortcutOverride: (event) => event.accepted = event.key === Qt.Key_Return || event.key === Qt.Key_Enter
                        Keys.onSpacePressed: BenefitsModel.jump(modelData.step)
                        Keys.onReturnPressed: BenefitsModel.jump(modelData.step)
                        Keys.onEnterPressed: BenefitsModel.jump(modelData.step)
                        FocusRing { radius: -1 }
                        Symbol {
                            anchors.centerIn: parent
                            name: parent.modelData.symbol
                            size: 16
                            color: chevronArea.containsMouse ? Theme.primary : Theme.secondary
                        }
                        MouseArea {
                            id: chevronArea
                            anchors.fill: parent
                            hoverEnabled: true
                            cursorShape: Qt.PointingHandCursor
                            onClicked: BenefitsModel.jump(parent.modelData.step)
                        }
                    }
                }
            }
        }

        // One place per slide, all on one spot; only the current one (and,
        // while a step fades, the one it leaves) is built and takes room.
        Item {
            id: stage
            objectName: "carouselStage"
            width: parent.width
            height: Math.max(76, childrenRect.height)

            Repeater {
                model: BenefitsModel.count
                delegate: Item {
                    id: place
                    required property int index
                    readonly property bool current: BenefitsModel.index === index
                    objectName: "carouselSlide"
                    width: stage.width
                    height: loader.item ? loader.item.implicitHeight : 0
                    opacity: current ? 1 : 0
                    visible: opacity > 0
                    Behavior on opacity {
                        enabled: BenefitsModel.animated
                        NumberAnimation { duration: BenefitsModel.fadeMs; easing.type: Easing.InOutQuad }
                    }
                    Loader {
                        id: loader
                        width: parent.width
                        active: place.visible
                        sourceComponent: slideView
                        onLoaded: item.slide = BenefitsModel.slide(place.index)
                    }
                }
            }
        }

        Row {
            objectName: "carouselDots"
            spacing: 5
            Repeater {
                model: BenefitsModel.count
                delegate: Rectangle {
                    required property int index
                    objectName: "carouselDot"
                    width: 6
                    height: 6
                    radius: 3
                    color: index === BenefitsModel.index ? Theme.accent : Qt.rgba(1, 1, 1, 0.2)
                }
            }
        }
    }

    Component {
        id: slideView
        Column {
            id: slideRoot
            property var slide: ({})
            readonly property bool hasPicture: (slide.picture || "").length > 0
            spacing: 10

            PaintedShape {
                objectName: "carouselPicture"
                visible: slideRoot.hasPicture
                width: slideRoot.width
                height: 180
                radius: 8
                source: slideRoot.hasPicture ? slideRoot.slide.picture : ""
            }
            // Room for a title and two lines of text at least, so that slides
            // of one or two lines are equally tall and the window keeps still.
            FontMetrics {
                id: headlineMetrics
                font: Theme.font(Theme.TextStyle.headline)
            }
            FontMetrics {
                id: calloutMetrics
                font: Theme.font(Theme.TextStyle.callout)
            }
            Item {
                width: slideRoot.width
                height: Math.max(tile.visible ? tile.height : 0, words.implicitHeight,
                                 Math.ceil(headlineMetrics.height + 6 + 2 * calloutMetrics.height))
                Item {
                    id: tile
                    objectName: "carouselIconTile"
                    visible: !slideRoot.hasPicture
                    width: 56
                    height: 56
                    PaintedShape {
                        anchors.fill: parent
                        radius: 14
                        gradient: true
                    }
                    Symbol {
                        anchors.centerIn: parent
                        name: slideRoot.slide.icon || ""
                        size: 26
                        color: "white"
                        font.weight: Font.DemiBold
                    }
                }
                Column {
                    id: words
                    anchors { left: tile.visible ? tile.right : parent.left; leftMargin: tile.visible ? 14 : 0; right: parent.right }
                    spacing: 6
                    Text {
                        objectName: "carouselTitle"
                        width: parent.width
                        text: slideRoot.slide.title || ""
                        textFormat: Text.PlainText
                        wrapMode: Text.Wrap
                        color: Theme.primary
                        font: Theme.font(Theme.TextStyle.headline)
                    }
                    Text {
                        objectName: "carouselText"
                        width: parent.width
                        text: slideRoot.slide.text || ""
                        textFormat: Text.PlainText
                        wrapMode: Text.Wrap
                        color: Theme.secondary
                        font: Theme.font(Theme.TextStyle.callout)
                    }
                }
            }
        }
    }
}
