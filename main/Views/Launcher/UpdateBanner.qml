import QtQuick
import Corvelle
import Corvelle.Models

// The update banner under the launcher's header, while a newer launcher is
// on offer (not in the marketing pictures): the offer, the download with its
// percentage, the installing step, or the failure with "Try again". What it
// shows comes from Banners.update(); it takes its width from its parent and
// no space at all while hidden.
Item {
    id: banner
    readonly property var content: Banners.update(Updater.availableVersion, Updater.notes, Updater.stateKind,
                                                  Updater.progress, Updater.message, Updater.mustUpdate,
                                                  Previews.marketing)
    visible: content.shown
    implicitWidth: 560
    implicitHeight: visible && body.item ? body.item.implicitHeight : 0

    // Made while shown: hidden, as it mostly is, the banner is this item.
    Loader {
        id: body
        active: banner.visible
        width: banner.width
        sourceComponent: Component {
            Item {
                implicitHeight: row.height + 24

                Rectangle {
                    anchors.fill: parent
                    color: Qt.rgba(Theme.accent.r, Theme.accent.g, Theme.accent.b, 0.12)
                }

                Item {
                    id: row
                    x: 24
                    y: 12
                    width: parent.width - 48
                    height: Math.max(icon.implicitHeight, texts.implicitHeight, trailing.height)

                    Symbol {
                        id: icon
                        name: "arrow.down.circle.fill"
                        size: 20
                        color: Theme.accent
                        anchors.verticalCenter: parent.verticalCenter
                    }

                    Column {
                        id: texts
                        anchors { left: icon.right; leftMargin: 12; verticalCenter: parent.verticalCenter }
                        width: Math.max(0, row.width - icon.width - 12 - (trailing.width > 0 ? trailing.width + 12 : 0))
                        spacing: 2

                        Text {
                            objectName: "updateTitle"
                            width: parent.width
                            text: banner.content.title
                            textFormat: Text.PlainText
                            wrapMode: Text.Wrap
                            color: Theme.primary
                            font: Theme.systemFont(12, Font.DemiBold)
                        }
                        Item {
                            objectName: "updateProgress"
                            visible: banner.content.line === "progress"
                            width: Math.min(260, parent.width)
                            height: 8
                            Rectangle {
                                anchors.verticalCenter: parent.verticalCenter
                                width: parent.width
                                height: 4
                                radius: 2
                                color: Qt.rgba(1, 1, 1, 0.15)
                                Rectangle {
                                    objectName: "updateProgressFill"
                                    width: parent.width * banner.content.progress
                                    height: parent.height
                                    radius: 2
                                    color: Theme.accent
                                }
                            }
                        }
                        Text {
                            objectName: "updateLine"
                            property bool outsideText: banner.content.lineIsOutside
                            visible: text.length > 0 && banner.content.line !== "progress"
                            width: parent.width
                            text: banner.content.lineText
                            textFormat: Text.PlainText
                            wrapMode: Text.WrapAtWordBoundaryOrAnywhere
                            maximumLineCount: banner.content.line === "installing" ? 1000 : 2
                            elide: Text.ElideRight
                            color: banner.content.line === "failure" ? Theme.orange : Theme.secondary
                            font: Theme.font(Theme.TextStyle.caption)
                        }
                    }

                    Item {
                        id: trailing
                        anchors { right: parent.right; verticalCenter: parent.verticalCenter }
                        width: banner.content.trailing === "percent" ? percent.implicitWidth
                             : banner.content.trailing === "tryAgain" ? tryAgain.implicitWidth
                             : banner.content.trailing === "spinner" ? spinner.width
                             : banner.content.trailing === "update" ? update.implicitWidth : 0
                        height: banner.content.trailing === "percent" ? percent.implicitHeight
                              : banner.content.trailing === "tryAgain" ? tryAgain.implicitHeight
                              : banner.content.trailing === "spinner" ? spinner.height
                              : banner.content.trailing === "update" ? update.implicitHeight : 0

                        // A number: the framework's own percent format, not a text of L.
                        Text {
                            id: percent
                            objectName: "updatePercent"
                            property bool outsideText: true
                            visible: banner.content.trailing === "percent"
                            anchors.right: parent.right
                            text: banner.content.percentText
                            textFormat: Text.PlainText
                            color: Theme.secondary
                            font.family: Theme.digitsFamily
                            font.pixelSize: 12
                        }
                        PushButton {
                            id: tryAgain
                            objectName: "updateTryAgain"
                            visible: banner.content.trailing === "tryAgain"
                            anchors.right: parent.right
                            text: L.t("Try again")
                            onClicked: Updater.install()
                        }
                        Spinner {
                            id: spinner
                            objectName: "updateSpinner"
                            visible: banner.content.trailing === "spinner"
                            anchors.right: parent.right
                            width: 16
                            height: 16
                        }
                        BigButton {
                            id: update
                            objectName: "updateAction"
                            visible: banner.content.trailing === "update"
                            anchors.right: parent.right
                            text: L.t("Update")
                            onClicked: Updater.install()
                        }
                    }
                }
            }
        }
    }
}
