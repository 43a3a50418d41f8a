import QtQuick
import QtQuick.Controls
import Corvelle
import Corvelle.Models

// The support form, shown as a sheet by the Help panel and by the Remote Play
// card. It reads and writes SupportSender (what the user typed, where the
// last report stands); SupportForm says which face shows and what Send
// reads. Closing (Done, Cancel, Escape) closes the sheet, whose host clears
// its flag; nothing in the model is reset. A host that wants to close it
// itself sets closeAction.
Item {
    id: form
    objectName: "supportReportView"
    property string title: L.t("Contact support")
    property string prompt: L.t("What happened? What did you do just before it?")
    property var closeAction: null

    implicitWidth: 460
    implicitHeight: column.implicitHeight + 40

    function close() {
        if (typeof closeAction === "function")
            closeAction()
        else if (Window.window)
            Window.window.close()
    }

    // Return sends (or, once sent, closes), except in the text editor, where
    // it starts a new line.
    Shortcut {
        sequences: ["Return", "Enter"]
        enabled: !messageArea.activeFocus
        onActivated: SupportForm.confirmation ? form.close() : SupportForm.send()
    }
    // Escape is Cancel.
    Shortcut {
        sequence: "Escape"
        enabled: !SupportForm.confirmation
        onActivated: form.close()
    }

    Column {
        id: column
        x: 20
        y: 20
        width: form.width - 40
        spacing: 14

        Text {
            objectName: "supportTitle"
            width: parent.width
            wrapMode: Text.Wrap
            text: form.title
            textFormat: Text.PlainText
            color: Theme.primary
            font: Theme.systemFont(Theme.font(Theme.TextStyle.title3).pixelSize, Font.Bold)
        }

        // Sent.
        Column {
            objectName: "supportSent"
            visible: SupportForm.confirmation
            // The editor gives up the keys: Return is Done's.
            onVisibleChanged: if (visible) doneButton.forceActiveFocus()
            width: parent.width
            spacing: 14
            SymbolLabel {
                symbolName: "checkmark.circle.fill"
                color: Theme.green
                font: Theme.font(Theme.TextStyle.body)
                textWidth: parent.width - 24
                text: SupportForm.sentText
            }
            Text {
                width: parent.width
                wrapMode: Text.Wrap
                textFormat: Text.PlainText
                color: Theme.secondary
                font: Theme.font(Theme.TextStyle.callout)
                text: L.t("Usually within a day. Check your spam folder if nothing arrives.")
            }
            Item {
                width: parent.width
                implicitHeight: doneButton.implicitHeight
                Button {
                    Keys.onShortcutOverride: (event) => event.accepted = event.key === Qt.Key_Return || event.key === Qt.Key_Enter
                    Keys.onReturnPressed: clicked()
                    Keys.onEnterPressed: clicked()
                    id: doneButton
                    objectName: "supportDoneButton"
                    anchors.right: parent.right
                    text: L.t("Done")
                    highlighted: true
                    onClicked: form.close()
                }
            }
        }

        // The form, in every other state.
        Column {
            objectName: "supportForm"
            visible: !SupportForm.confirmation
            width: parent.width
            spacing: 14

            Text {
                width: parent.width
                wrapMode: Text.Wrap
                text: form.prompt
                textFormat: Text.PlainText
                color: Theme.primary
                font: Theme.font(Theme.TextStyle.callout)
            }

            PaintedShape {
                width: parent.width
                height: 130
                radius: 8
                color: Qt.rgba(1, 1, 1, 0.07)
                ScrollView {
                    id: messageScroll
                    anchors.fill: parent
                    anchors.margins: 6
                    TextArea {
                        id: messageArea
                        objectName: "supportMessage"
                        text: SupportSender.message
                        textFormat: TextEdit.PlainText
                        wrapMode: TextEdit.Wrap
                        font: Theme.font(Theme.TextStyle.body)
                        color: Theme.primary
                        selectByMouse: true
                        background: null
                        padding: 0
                        focus: true
                        onTextChanged: if (text !== SupportSender.message) SupportForm.typeMessage(text)
                        // A paste goes through the form, which cuts it to
                        // the limit before the editor lays it out.
                        Keys.onPressed: (event) => {
                            if (event.matches(StandardKey.Paste)) {
                                cursorPosition = SupportForm.pasteMessage(selectionStart, selectionEnd)
                                event.accepted = true
                            }
                        }
                        MouseArea {
                            anchors.fill: parent
                            acceptedButtons: Qt.MiddleButton
                            cursorShape: Qt.IBeamCursor
                            onClicked: (mouse) => {
                                const at = messageArea.positionAt(mouse.x, mouse.y)
                                messageArea.cursorPosition = SupportForm.pasteMessage(at, at, true)
                            }
                        }
                    }
                }
            }

            Text {
                text: L.t("Your e-mail, so we can reply")
                textFormat: Text.PlainText
                color: Theme.primary
                font: Theme.font(Theme.TextStyle.callout)
            }
            TextField {
                objectName: "supportEmail"
                width: parent.width
                text: SupportSender.email
                placeholderText: L.t("you@example.com")
                maximumLength: 1000
                font: Theme.font(Theme.TextStyle.body)
                selectByMouse: true
                onTextChanged: if (text !== SupportSender.email) SupportForm.typeEmail(text)
            }
            Text {
                width: parent.width
                wrapMode: Text.Wrap
                textFormat: Text.PlainText
                color: Theme.secondary
                font: Theme.font(Theme.TextStyle.caption)
                text: L.t("Corvelle's logs and Mac details are attached. No passwords and no MTGO account data are included.")
            }
            Text {
                objectName: "supportFailure"
                visible: SupportForm.failureShown
                width: parent.width
                wrapMode: Text.Wrap
                textFormat: Text.PlainText
                color: Theme.orange
                font: Theme.font(Theme.TextStyle.callout)
                text: SupportSender.failure
            }

            Item {
                width: parent.width
                implicitHeight: sendButton.implicitHeight
                Button {
                    Keys.onShortcutOverride: (event) => event.accepted = event.key === Qt.Key_Return || event.key === Qt.Key_Enter
                    Keys.onReturnPressed: clicked()
                    Keys.onEnterPressed: clicked()
                    id: saveButton
                    objectName: "supportSaveButton"
                    anchors.left: parent.left
                    text: L.t("Save to Downloads")
                    hoverEnabled: true
                    ToolTip.visible: hovered
                    ToolTip.delay: 600
                    ToolTip.text: L.t("Saves logs and system details as a zip in Downloads to send to support")
                    onClicked: SupportForm.saveToDownloads()
                }
                Row {
                    anchors.right: parent.right
                    spacing: 8
                    BusyIndicator {
                        objectName: "supportSpinner"
                        visible: SupportForm.spinnerShown
                        running: visible
                        width: 22
                        height: 22
                        anchors.verticalCenter: parent.verticalCenter
                    }
                    Button {
                        Keys.onShortcutOverride: (event) => event.accepted = event.key === Qt.Key_Return || event.key === Qt.Key_Enter
                        Keys.onReturnPressed: clicked()
                        Keys.onEnterPressed: clicked()
                        objectName: "supportCancelButton"
                        text: L.t("Cancel")
                        onClicked: form.close()
                    }
                    Button {
                        Keys.onShortcutOverride: (event) => event.accepted = event.key === Qt.Key_Return || event.key === Qt.Key_Enter
                        Keys.onReturnPressed: clicked()
                        Keys.onEnterPressed: clicked()
                        id: sendButton
                        objectName: "supportSendButton"
                        text: SupportForm.sendTitle
                        enabled: SupportForm.sendEnabled
                        highlighted: true
                        onClicked: SupportForm.send()
                    }
                }
            }

            Text {
                objectName: "supportSaveNote"
                visible: SupportForm.saveNote.length > 0
                width: parent.width
                wrapMode: Text.Wrap
                textFormat: Text.PlainText
                color: SupportForm.saveFailed ? Theme.orange : Theme.secondary
                font: Theme.font(Theme.TextStyle.caption)
                text: SupportForm.saveNote
            }
        }
    }
}
