import QtQuick

// Placeholder until the real view lands: takes no room.
Item {
    visible: false
    implicitHeight: 0
}
