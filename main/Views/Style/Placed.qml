import QtQuick

// A hosted view placed only while `active`: it takes no room (and no
// spacing in a column) while inactive. A view that can hide itself says so
// through a `shown` property of its own: the loader cannot ask the view's
// `visible`, which is false whenever the loader itself is hidden.
Loader {
    visible: active && item !== null && (item.shown === undefined || item.shown)
    height: visible ? item.implicitHeight : 0
}
