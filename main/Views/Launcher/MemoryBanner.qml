import QtQuick
import Corvelle
import Corvelle.Models

// The low-memory banner on the running screen while the Mac is short of
// memory: the numbers, and behind its header (its open state is
// MemoryWatch.detailsExpanded, kept by the model) why the game stutters and
// the apps that use the most memory, each with "Quit". What it shows comes
// from Banners.memory(); no space at all while hidden.
Item {
    id: banner
    readonly property var content: Banners.memory(MemoryWatch.lowMemory, MemoryWatch.numbers, MemoryWatch.heavyApps,
                                                  MemoryWatch.detailsExpanded)
    visible: content.shown
    implicitWidth: 480
    implicitHeight: visible ? stack.height + 24 : 0

    PaintedShape {
        anchors.fill: parent
        radius: 12
        color: Qt.rgba(Theme.orange.r, Theme.orange.g, Theme.orange.b, 0.12)
    }

    Column {
        id: stack
        x: 12
        y: 12
        width: parent.width - 24
        spacing: 10

        // The header: the whole row opens and closes the details.
        Item {
            id: header
            objectName: "memoryDisclosure"
            width: parent.width
            height: Math.max(headerTexts.implicitHeight, 20)
            Accessible.role: Accessible.Button
            Accessible.name: banner.content.tooltip
            Accessible.onPressAction: MemoryWatch.detailsExpanded = !MemoryWatch.detailsExpanded
            activeFocusOnTab: true
            Keys.onShortcutOverride: (event) => event.accepted = event.key === Qt.Key_Return || event.key === Qt.Key_Enter
            Keys.onSpacePressed: MemoryWatch.detailsExpanded = !MemoryWatch.detailsExpanded
            Keys.onReturnPressed: MemoryWatch.detailsExpanded = !MemoryWatch.detailsExpanded
            Keys.onEnterPressed: MemoryWatch.detailsExpanded = !MemoryWatch.detailsExpanded
            FocusRing { radius: 6 }
            HoverTip {
                area: headerArea
                text: banner.content.tooltip
            }

            Symbol {
                id: chip
                name: "memorychip"
                size: 18
                color: Theme.orange
                anchors.verticalCenter: parent.verticalCenter
            }
            Column {
                id: headerTexts
                anchors { left: chip.right; leftMargin: 10; verticalCenter: parent.verticalCenter }
                width: Math.max(0, header.width - chip.width - 10 - chevron.width - 10)
                spacing: 2
                Text {
                    width: parent.width
                    text: L.t("Your Mac is low on memory")
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    color: Theme.orange
                    font: Theme.systemFont(12, Font.DemiBold)
                }
                Text {
                    objectName: "memorySummary"
                    width: parent.width
                    text: banner.content.summary
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    color: Theme.secondary
                    font: Theme.font(Theme.TextStyle.caption)
                }
            }
            Symbol {
                id: chevron
                objectName: "memoryChevron"
                anchors { right: parent.right; verticalCenter: parent.verticalCenter }
                name: banner.content.chevron
                size: 16
                color: Theme.secondary
            }
            MouseArea {
                id: headerArea
                anchors.fill: parent
                hoverEnabled: true
                cursorShape: Qt.PointingHandCursor
                onClicked: MemoryWatch.detailsExpanded = !MemoryWatch.detailsExpanded
            }
        }

        Column {
            id: details
            objectName: "memoryDetails"
            visible: banner.content.expanded
            width: parent.width
            spacing: 10
            opacity: visible ? 1 : 0
            Behavior on opacity { NumberAnimation { duration: 150; easing.type: Easing.OutQuad } }

            Text {
                objectName: "memoryExplanation"
                width: parent.width
                text: banner.content.explanation
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                color: Theme.secondary
                font: Theme.font(Theme.TextStyle.callout)
            }
            Text {
                width: parent.width
                text: L.t("Closing apps you don't need frees memory right away:")
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                color: Theme.primary
                font: Theme.font(Theme.TextStyle.callout)
            }
            Repeater {
                model: banner.content.apps
                delegate: Item {
                    id: app
                    required property var modelData
                    objectName: "memoryApp"
                    width: details.width
                    height: Math.max(22, quit.implicitHeight)

                    Item {
                        id: iconFrame
                        objectName: "memoryAppIcon"
                        visible: app.modelData.symbol.length > 0 || app.modelData.image.length > 0
                        width: visible ? 22 : 0
                        height: 22
                        anchors.verticalCenter: parent.verticalCenter
                        Symbol {
                            visible: app.modelData.symbol.length > 0
                            anchors.centerIn: parent
                            name: app.modelData.symbol
                            size: 20
                            color: Theme.primary
                        }
                        Image {
                            visible: app.modelData.image.length > 0
                            anchors.fill: parent
                            source: app.modelData.image
                            sourceSize: Qt.size(44, 44)
                            fillMode: Image.PreserveAspectFit
                            asynchronous: true
                        }
                    }
                    Text {
                        objectName: "memoryAppName"
                        property bool outsideText: true   // the app's own name
                        anchors {
                            left: iconFrame.right; leftMargin: iconFrame.visible ? 10 : 0
                            right: amount.left; rightMargin: 10
                            verticalCenter: parent.verticalCenter
                        }
                        text: app.modelData.name
                        textFormat: Text.PlainText
                        maximumLineCount: 1
                        elide: Text.ElideRight
                        color: Theme.primary
                        font: Theme.font(Theme.TextStyle.body)
                    }
                    Text {
                        id: amount
                        property bool outsideText: true   // a number
                        anchors { right: quit.left; rightMargin: 10; verticalCenter: parent.verticalCenter }
                        text: app.modelData.amount
                        textFormat: Text.PlainText
                        color: Theme.secondary
                        font.family: Theme.digitsFamily
                        font.pixelSize: 12
                    }
                    PushButton {
                        id: quit
                        objectName: "memoryQuit"
                        anchors { right: parent.right; verticalCenter: parent.verticalCenter }
                        text: L.t("Quit")
                        onClicked: MemoryWatch.quit(app.modelData.id)
                    }
                }
            }
            Text {
                objectName: "memoryNoApps"
                visible: banner.content.noAppsHint
                width: parent.width
                text: L.t("No other app uses much memory. Restarting MTGO between matches helps too.")
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                color: Theme.secondary
                font: Theme.font(Theme.TextStyle.caption)
            }
        }
    }
}
