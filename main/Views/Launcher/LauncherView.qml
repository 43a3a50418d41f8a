import QtQuick
import Corvelle
import Corvelle.Models

// The launcher window's content, from top to bottom: the header (icon, name,
// tagline, the phase capsule, the settings gear), the update banner, a
// divider, the screen of the engine's phase and the footer (the makers' site
// link, the affiliation line with the version). 560 wide; the window is as
// tall as this content (implicitHeight) at every change, up to the screen's
// available height; beyond it the content scrolls. It keeps no state:
// which capsule, screen and buttons a phase has is LauncherScreen's table,
// and every button calls one operation of a model.
Rectangle {
    id: root
    implicitWidth: 560
    implicitHeight: stack.implicitHeight
    color: Theme.bg

    readonly property real inner: width - 48

    Shortcut {
        sequence: "Ctrl+,"
        onActivated: Launcher.openSettings()
    }

    // Taller than the screen allows (the window is held to the screen's
    // available height): the content scrolls, and the control that Tab
    // reaches is scrolled into view.
    Flickable {
        id: scroller
        objectName: "launcherScroller"
        anchors.fill: parent
        contentWidth: width
        contentHeight: stack.implicitHeight
        interactive: contentHeight > height + 0.5
        boundsBehavior: Flickable.StopAtBounds
        clip: interactive
        Column {
            id: stack
            width: root.width

            // ---- header --------------------------------------------------------
            Item {
                id: header
                width: parent.width
                height: Math.max(72, headerText.implicitHeight, 36) + 42

                HeaderGlow {
                    anchors.fill: parent
                }

                Image {
                    id: icon
                    objectName: "appIcon"
                    x: 24
                    width: 72
                    height: 72
                    anchors.verticalCenter: headerRow.verticalCenter
                    source: LauncherScreen.iconSource
                    sourceSize: Qt.size(144, 144)
                    fillMode: Image.PreserveAspectFit
                    smooth: true
                    asynchronous: false
                }

                Item {
                    id: headerRow
                    x: 24
                    y: 22
                    width: root.inner
                    height: parent.height - 42
                }

                Column {
                    id: headerText
                    anchors { left: icon.right; leftMargin: 16; right: gear.left; rightMargin: 16;
                              verticalCenter: headerRow.verticalCenter }
                    spacing: 5

                    Text {
                        objectName: "brandName"
                        property bool outsideText: true   // the product's name
                        width: parent.width
                        text: Launcher.brandName
                        textFormat: Text.PlainText
                        elide: Text.ElideRight
                        color: Theme.primary
                        font: Theme.systemFont(28, Font.Bold)
                    }
                    Text {
                        width: parent.width
                        text: L.t("Magic: The Gathering Online. On your Mac.")
                        textFormat: Text.PlainText
                        wrapMode: Text.Wrap
                        color: Theme.secondary
                        font: Theme.font(Theme.TextStyle.callout)
                    }
                    // The phase capsule, 3 px below the tagline.
                    Item {
                        width: capsule.width
                        height: capsule.height + 3
                        PaintedShape {
                            id: capsule
                            objectName: "phaseCapsule"
                            y: 3
                            width: capsuleRow.implicitWidth + 18
                            height: capsuleRow.implicitHeight + 8
                            radius: -1
                            color: Qt.rgba(1, 1, 1, 0.09)
                            Row {
                                id: capsuleRow
                                x: 9
                                y: 4
                                spacing: 6
                                Rectangle {
                                    objectName: "phaseDot"
                                    width: 7
                                    height: 7
                                    radius: 3.5
                                    color: LauncherScreen.dotColor
                                    anchors.verticalCenter: parent.verticalCenter
                                }
                                Text {
                                    objectName: "phaseText"
                                    text: LauncherScreen.capsuleText
                                    textFormat: Text.PlainText
                                    wrapMode: Text.NoWrap
                                    color: Qt.rgba(1, 1, 1, 0.85)
                                    font: Theme.systemFont(10, Font.DemiBold)
                                }
                            }
                        }
                    }
                }

                // The settings gear: a 36 x 36 circle, the whole circle clickable.
                Item {
                    id: gear
                    objectName: "settingsGear"
                    width: 36
                    height: 36
                    anchors { right: headerRow.right; verticalCenter: headerRow.verticalCenter }
                    Accessible.role: Accessible.Button
                    Accessible.name: L.t("Settings")
                    Accessible.onPressAction: SettingsWindow.show()
                    activeFocusOnTab: true
                    Keys.onShortcutOverride: (event) => event.accepted = event.key === Qt.Key_Return || event.key === Qt.Key_Enter
                    Keys.onSpacePressed: SettingsWindow.show()
                    Keys.onReturnPressed: SettingsWindow.show()
                    Keys.onEnterPressed: SettingsWindow.show()
                    FocusRing { radius: -1 }
                    PaintedShape {
                        anchors.fill: parent
                        radius: -1
                        color: Qt.rgba(1, 1, 1, gearArea.pressed ? 0.14 : 0.08)
                    }
                    Symbol {
                        anchors.centerIn: parent
                        name: "gearshape"
                        size: 21
                        color: gearArea.containsMouse ? Theme.primary : Theme.secondary
                    }
                    MouseArea {
                        id: gearArea
                        anchors.fill: parent
                        hoverEnabled: true
                        cursorShape: Qt.PointingHandCursor
                        onClicked: SettingsWindow.show()
                    }
                    HoverTip {
                        area: gearArea
                        text: L.t("Settings")
                    }
                }
            }

            UpdateBanner {
                width: parent.width
            }

            Rectangle {
                width: parent.width
                height: 1
                color: Qt.rgba(1, 1, 1, 0.3)
                opacity: 0.3
            }

            // ---- the phase's screen --------------------------------------------
            Item {
                id: screenArea
                objectName: "phaseScreen"
                width: parent.width
                height: Math.max(170, (screenLoader.item ? screenLoader.item.implicitHeight : 0) + 48)

                Loader {
                    id: screenLoader
                    objectName: LauncherScreen.screen + "Screen"
                    x: 24
                    y: 24
                    width: root.inner
                    // The screen's own file, loaded for the phase of the
                    // moment.
                    source: LauncherScreen.screenView
                }
            }

            // ---- footer ----------------------------------------------------------
            Rectangle {
                width: parent.width
                height: siteRow.height + 12
                color: Qt.rgba(0, 0, 0, 0.25)
                Item {
                    id: siteRow
                    x: 24
                    y: 12
                    width: root.inner
                    height: siteLink.visible ? siteLink.implicitHeight : 0
                    Text {
                        id: siteLink
                        objectName: "siteLink"
                        // The site's host name, a build setting.
                        property bool outsideText: true
                        visible: text.length > 0
                        text: LauncherScreen.siteTitle
                        textFormat: Text.PlainText
                        color: siteArea.containsMouse ? Qt.lighter(Theme.accent, 1.2) : Theme.accent
                        font: Theme.font(Theme.TextStyle.caption)
                        Accessible.role: Accessible.Link
                        Accessible.name: text
                        Accessible.onPressAction: LauncherScreen.openSite()
                        activeFocusOnTab: true
                        Keys.onShortcutOverride: (event) => event.accepted = event.key === Qt.Key_Return || event.key === Qt.Key_Enter
                        Keys.onSpacePressed: LauncherScreen.openSite()
                        Keys.onReturnPressed: LauncherScreen.openSite()
                        Keys.onEnterPressed: LauncherScreen.openSite()
                        FocusRing { radius: 4 }
                        MouseArea {
                            id: siteArea
                            anchors.fill: parent
                            enabled: siteLink.visible
                            hoverEnabled: true
                            cursorShape: Qt.PointingHandCursor
                            onClicked: LauncherScreen.openSite()
                        }
                    }
                }
            }
            Rectangle {
                width: parent.width
                height: affiliation.implicitHeight + 16
                color: Qt.rgba(0, 0, 0, 0.25)
                Text {
                    id: affiliation
                    objectName: "affiliation"
                    x: 24
                    y: 8
                    width: root.inner
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.Wrap
                    text: L.t("Not affiliated with Wizards of the Coast or Daybreak Games.") + " v" + Launcher.version
                    textFormat: Text.PlainText
                    color: Theme.tertiary
                    font: Theme.font(Theme.TextStyle.caption2)
                }
            }
        }
        // Where the view stands in the content, while it scrolls.
        Rectangle {
            objectName: "launcherScrollIndicator"
            visible: scroller.interactive
            parent: root
            x: root.width - 6
            width: 4
            radius: 2
            color: Theme.tertiary
            y: scroller.visibleArea.yPosition * root.height
            height: scroller.visibleArea.heightRatio * root.height
        }
    }

    readonly property Item focusedItem: Window.activeFocusItem
    onFocusedItemChanged: {
        if (!focusedItem || !scroller.interactive)
            return
        const top = focusedItem.mapToItem(scroller.contentItem, 0, 0).y - 8
        const bottom = top + focusedItem.height + 16
        if (top < scroller.contentY)
            scroller.contentY = Math.max(0, top)
        else if (bottom > scroller.contentY + scroller.height)
            scroller.contentY = Math.min(scroller.contentHeight - scroller.height, bottom - scroller.height)
    }

    // The review sheet, while the review model shows it. However it goes
    // (the user closes it, or the model ends it) the model hears of it.
    Sheet {
        objectName: "reviewSheet"
        shown: ReviewPrompt.shown
        source: "ReviewPromptView.qml"
        // The pages say what Escape does (on the thanks for a sent review
        // nothing).
        escapeCloses: false
        onDismissed: ReviewPrompt.sheetDismissed()
        onShownChanged: if (!shown) ReviewPrompt.sheetDismissed()
    }
    // Remote Play's screen-recording intro; closing it declines.
    Sheet {
        objectName: "accessSheet"
        shown: RemoteHelper.showAccessIntro
        source: "../Remote/ScreenAccessIntro.qml"
        onDismissed: RemoteHelper.declineAccess()
    }
}
