#pragma once
// The desktop's top-level windows with their owning process, and bringing a
// process's windows forward. X11 (through xcb): the client windows the
// window manager lists (_NET_CLIENT_LIST), or the root's children when no
// window manager runs, each with its _NET_WM_PID and its place on screen.
// There is no list on Wayland or without a display.
// CORVELLE_WINDOWS names a file that scripts the list instead.

#include <QRect>

#include <optional>
#include <sys/types.h>
#include <vector>

namespace platform {

struct WindowInfo {
    quint32 id = 0;
    pid_t pid = 0;
    QRect bounds;          // in screen pixels
    bool onScreen = false; // mapped and not minimised
};

// Top-level windows that name their process, in stacking order where the
// window manager gives one. Nothing when the list cannot be had.
std::optional<std::vector<WindowInfo>> windows();

// Shows and raises every window of the process (unhides minimised ones).
// False when it has none or there is no window system.
bool activateWindowsOf(pid_t pid);

} // namespace platform
