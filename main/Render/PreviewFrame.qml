import QtQuick
import Corvelle.Models

// One view as the screenshot renderer draws it: on the window background,
// padded on every side, at a fixed width (frameWidth, the padding inside)
// or at the view's own width plus the padding; as tall as the content.
// Which view, padding and width is the renderer's table.
Rectangle {
    id: frame
    property url view
    property int padding: 0
    property int frameWidth: 0
    // Values given to the view when it is made (NotificationMock's title
    // and text).
    property var viewProperties: ({})

    color: Theme.bg
    implicitWidth: frameWidth > 0 ? frameWidth : loader.implicitWidth + 2 * padding
    implicitHeight: loader.implicitHeight + 2 * padding

    Loader {
        id: loader
        objectName: "previewContent"
        x: frame.padding
        y: frame.padding
        width: frame.width - 2 * frame.padding
        asynchronous: false
    }
    Component.onCompleted: loader.setSource(frame.view, frame.viewProperties)
}
