#pragma once
// Whether a window system can be reached, asked before the application
// object is made (which would end the process without one).

namespace platform {

// A platform chosen with QT_QPA_PLATFORM (taken as given), an X server
// named by DISPLAY that accepts a connection, or a Wayland display named by
// WAYLAND_DISPLAY when Qt's Wayland platform is installed.
bool windowSystemReachable();

} // namespace platform
