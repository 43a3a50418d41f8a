#pragma once
// What a window manager does and tells, for the view tests that run under
// Xvfb (the xcb platform).

#include <QString>
#include <QWindow>

namespace apptest {

// A property of a window as xprop prints it ("" when it cannot be read).
QString xprop(WId window, const char* property);

// What a window manager sends when the user closes a window.
void sendDelete(WId window);

} // namespace apptest
