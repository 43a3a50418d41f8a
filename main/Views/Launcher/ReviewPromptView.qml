import QtQuick
import QtQuick.Controls
import Corvelle
import Corvelle.Models

// The review sheet: the rating question, the thanks with the invitation to
// the review site, or the written-review form (and its thanks once sent),
// as ReviewSheet.page says. Escape does what the page's cancel button does
// (on the question it postpones, elsewhere it closes; on the thanks after a
// sent review nothing); Return presses the page's default button, except in
// the review's text, which takes new lines.
Item {
    id: sheet
    objectName: "reviewPromptView"
    readonly property string page: ReviewSheet.page
    // The editor takes the focus as the form appears; a picture of the
    // sheet shows no caret.
    property bool takesFocus: true

    implicitWidth: page === "form" || page === "thanks" ? 440 : 400
    implicitHeight: (page === "ask" ? askPage.implicitHeight
                     : page === "happy" ? happyPage.implicitHeight
                     : page === "thanks" ? thanksPage.implicitHeight
                     : formPage.implicitHeight) + 48

    Shortcut {
        sequence: "Escape"
        onActivated: ReviewSheet.escape()
    }
    Shortcut {
        sequences: ["Return", "Enter"]
        enabled: sheet.page === "thanks"
        onActivated: ReviewPrompt.close()
    }

    // ---- the question ----
    Column {
        id: askPage
        objectName: "reviewAsk"
        visible: sheet.page === "ask"
        x: 24
        y: 24
        width: sheet.width - 48
        spacing: 14

        Image {
            anchors.horizontalCenter: parent.horizontalCenter
            width: 64
            height: 64
            sourceSize: Qt.size(128, 128)
            fillMode: Image.PreserveAspectFit
            source: ReviewSheet.appIcon
        }
        Text {
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            textFormat: Text.PlainText
            color: Theme.primary
            font: Theme.systemFont(Theme.font(Theme.TextStyle.title3).pixelSize, Font.Bold)
            text: ReviewSheet.heading
        }
        Text {
            objectName: "reviewPlayTime"
            visible: text.length > 0
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            textFormat: Text.PlainText
            color: Theme.secondary
            font: Theme.font(Theme.TextStyle.callout)
            text: ReviewSheet.playTimeText
        }
        Item {
            width: parent.width
            height: askStars.height + 8
            Row {
                id: askStars
                objectName: "askStars"
                anchors.centerIn: parent
                spacing: 6
                Repeater {
                    model: 5
                    ReviewStar {
                        objectName: "askStar" + (index + 1)
                        number: index + 1
                        lit: number <= ReviewSheet.litStars
                        symbolSize: 30
                        width: 40
                        height: 40
                    }
                }
            }
        }
        Item {
            width: parent.width
            implicitHeight: notNowAsk.implicitHeight
            Button {
                Keys.onShortcutOverride: (event) => event.accepted = event.key === Qt.Key_Return || event.key === Qt.Key_Enter
                Keys.onReturnPressed: clicked()
                Keys.onEnterPressed: clicked()
                objectName: "reviewNeverButton"
                anchors.left: parent.left
                text: L.t("Don't ask again")
                onClicked: ReviewPrompt.never()
            }
            Button {
                Keys.onShortcutOverride: (event) => event.accepted = event.key === Qt.Key_Return || event.key === Qt.Key_Enter
                Keys.onReturnPressed: clicked()
                Keys.onEnterPressed: clicked()
                id: notNowAsk
                objectName: "reviewNotNowButton"
                anchors.right: parent.right
                text: L.t("Not now")
                onClicked: ReviewPrompt.notNow()
            }
        }
    }

    // ---- the thanks and the invitation ----
    Column {
        id: happyPage
        objectName: "reviewHappy"
        visible: sheet.page === "happy"
        x: 24
        y: 24
        width: sheet.width - 48
        spacing: 14

        Symbol {
            anchors.horizontalCenter: parent.horizontalCenter
            name: "heart.fill"
            size: 36
            color: Theme.orange
        }
        Text {
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            textFormat: Text.PlainText
            color: Theme.primary
            font: Theme.systemFont(Theme.font(Theme.TextStyle.title3).pixelSize, Font.Bold)
            text: L.t("Thank you!")
        }
        Text {
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            textFormat: Text.PlainText
            color: Theme.secondary
            font: Theme.font(Theme.TextStyle.callout)
            text: L.t("A review on Trustpilot really matters. Many Mac players don't know they can play MTGO on a Mac just as comfortably, and your review helps them find out.")
        }
        Item {
            width: parent.width
            height: trustpilotButton.implicitHeight + 4
            BigButton {
                id: trustpilotButton
                objectName: "trustpilotButton"
                anchors.bottom: parent.bottom
                width: parent.width
                text: L.t("Write a review on Trustpilot")
                symbolName: "star.bubble.fill"
                isDefault: sheet.page === "happy"
                onClicked: ReviewPrompt.openTrustpilot()
            }
        }
        LinkText {
            objectName: "reviewHappyNotNow"
            anchors.horizontalCenter: parent.horizontalCenter
            text: L.t("Not now")
            color: Theme.secondary
            onClicked: ReviewPrompt.close()
        }
    }

    // ---- the thanks after a sent review ----
    Column {
        id: thanksPage
        objectName: "reviewThanks"
        visible: sheet.page === "thanks"
        // The editor gives up the keys: Return is Done's.
        onVisibleChanged: if (visible) doneButton.forceActiveFocus()
        x: 24
        y: 24
        width: sheet.width - 48
        spacing: 14

        Symbol {
            anchors.horizontalCenter: parent.horizontalCenter
            name: "checkmark.circle.fill"
            size: 36
            color: Theme.orange
        }
        Text {
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            textFormat: Text.PlainText
            color: Theme.primary
            font: Theme.systemFont(Theme.font(Theme.TextStyle.title3).pixelSize, Font.Bold)
            text: L.t("Thank you for the review")
        }
        Text {
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            textFormat: Text.PlainText
            color: Theme.secondary
            font: Theme.font(Theme.TextStyle.callout)
            text: L.t("We read every one and use it to make Corvelle better")
        }
        Item {
            width: parent.width
            height: doneButton.implicitHeight + 4
            Button {
                Keys.onShortcutOverride: (event) => event.accepted = event.key === Qt.Key_Return || event.key === Qt.Key_Enter
                Keys.onReturnPressed: clicked()
                Keys.onEnterPressed: clicked()
                id: doneButton
                objectName: "reviewDoneButton"
                anchors { bottom: parent.bottom; horizontalCenter: parent.horizontalCenter }
                text: L.t("Done")
                highlighted: true
                onClicked: ReviewPrompt.close()
            }
        }
    }

    // ---- the written review ----
    Column {
        id: formPage
        objectName: "reviewForm"
        visible: sheet.page === "form"
        x: 24
        y: 24
        width: sheet.width - 48
        spacing: 12

        // The editor takes the focus when the form comes on screen.
        onVisibleChanged: if (visible && sheet.takesFocus) reviewArea.forceActiveFocus()
        Component.onCompleted: if (visible && sheet.takesFocus) reviewArea.forceActiveFocus()

        Column {
            width: parent.width
            spacing: 4
            Row {
                objectName: "formStars"
                anchors.horizontalCenter: parent.horizontalCenter
                spacing: 4
                Repeater {
                    model: 5
                    ReviewStar {
                        objectName: "formStar" + (index + 1)
                        number: index + 1
                        lit: number <= ReviewSheet.litStars
                        symbolSize: 24
                        width: 32
                        height: 32
                    }
                }
            }
            Text {
                anchors.horizontalCenter: parent.horizontalCenter
                textFormat: Text.PlainText
                color: Theme.secondary
                font: Theme.font(Theme.TextStyle.caption)
                text: L.t("Click a star to change your rating")
            }
        }
        Text {
            topPadding: 4
            width: parent.width
            wrapMode: Text.Wrap
            textFormat: Text.PlainText
            color: Theme.primary
            font: Theme.systemFont(Theme.font(Theme.TextStyle.title3).pixelSize, Font.Bold)
            text: L.t("What could be better?")
        }
        PaintedShape {
            width: parent.width
            height: 110
            radius: 8
            color: Qt.rgba(1, 1, 1, 0.06)
            ScrollView {
                anchors.fill: parent
                anchors.margins: 6
                TextArea {
                    id: reviewArea
                    objectName: "reviewText"
                    text: ReviewPrompt.reviewText
                    textFormat: TextEdit.PlainText
                    wrapMode: TextEdit.Wrap
                    font: Theme.font(Theme.TextStyle.body)
                    color: Theme.primary
                    selectByMouse: true
                    background: null
                    padding: 0
                    onTextChanged: if (text !== ReviewPrompt.reviewText) ReviewSheet.typeReview(text)
                    Keys.onPressed: (event) => {
                        if (event.matches(StandardKey.Paste)) {
                            cursorPosition = ReviewSheet.pasteReview(selectionStart, selectionEnd)
                            event.accepted = true
                        }
                    }
                    MouseArea {
                        anchors.fill: parent
                        acceptedButtons: Qt.MiddleButton
                        cursorShape: Qt.IBeamCursor
                        onClicked: (mouse) => {
                            const at = reviewArea.positionAt(mouse.x, mouse.y)
                            reviewArea.cursorPosition = ReviewSheet.pasteReview(at, at, true)
                        }
                    }
                }
            }
        }
        Column {
            width: parent.width
            spacing: 6
            TextField {
                objectName: "reviewName"
                width: parent.width
                placeholderText: L.t("Your name")
                maximumLength: 1000
                text: ReviewPrompt.reviewName
                font: Theme.font(Theme.TextStyle.body)
                selectByMouse: true
                onTextChanged: if (text !== ReviewPrompt.reviewName) ReviewSheet.typeName(text)
            }
            CheckBox {
                objectName: "reviewPublish"
                leftPadding: 0
                text: L.t("Publish with my name")
                checked: ReviewPrompt.reviewPublish
                onToggled: ReviewPrompt.reviewPublish = checked
            }
        }
        Text {
            objectName: "reviewFailure"
            visible: ReviewSheet.failureShown
            width: parent.width
            wrapMode: Text.Wrap
            textFormat: Text.PlainText
            color: Theme.red
            font: Theme.font(Theme.TextStyle.caption)
            text: ReviewPrompt.sendingMessage
        }
        Item {
            width: parent.width
            height: sendButton.implicitHeight + 4
            BigButton {
                id: sendButton
                objectName: "reviewSendButton"
                anchors.bottom: parent.bottom
                width: parent.width
                text: ReviewSheet.sendTitle
                enabled: ReviewSheet.sendEnabled
                opacity: enabled ? 1 : 0.5
                isDefault: sheet.page === "form" && !reviewArea.activeFocus
                onClicked: if (ReviewSheet.send()) reviewArea.forceActiveFocus()
            }
        }
        Item {
            width: parent.width
            implicitHeight: Math.max(formTrustpilot.implicitHeight, formNotNow.implicitHeight)
            LinkText {
                id: formTrustpilot
                objectName: "reviewFormTrustpilot"
                anchors.left: parent.left
                text: L.t("Write a review on Trustpilot")
                color: Theme.accent
                onClicked: ReviewPrompt.openTrustpilot()
            }
            LinkText {
                id: formNotNow
                objectName: "reviewFormNotNow"
                anchors.right: parent.right
                text: L.t("Not now")
                color: Theme.secondary
                onClicked: ReviewPrompt.close()
            }
        }
    }
}
