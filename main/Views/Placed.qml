import QtQuick

// A hosted view placed only while `active`: it takes no room (and no
// spacing in a column) while inactive or while the view hides itself.
Loader {
    visible: active && item !== null && item.visible
    height: item ? item.implicitHeight : 0
}
