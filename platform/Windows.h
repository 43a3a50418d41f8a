#pragma once
// The desktop's top-level windows with their owning process, bringing a
// process's windows forward or asking them to close, and the pointer.
// X11 (through xcb): the client windows the window manager lists
// (_NET_CLIENT_LIST), or the root's children when no window manager runs,
// each with its _NET_WM_PID and its place on screen in root coordinates (y
// grows downwards). There is no list on Wayland or without a display, nor
// for a call the server does not answer in time.
// CORVELLE_WINDOWS names a file that scripts the list instead.

#include <QPoint>
#include <QRect>

#include <optional>
#include <sys/types.h>
#include <vector>

namespace platform {

struct WindowInfo {
    quint32 id = 0;
    pid_t pid = 0;
    QRect bounds;                   // in screen pixels, root coordinates
    bool onScreen = false;          // mapped and not minimised
    bool overrideRedirect = false;  // a menu, tooltip or other window no window manager handles
};

// Top-level windows that name their process, in stacking order where the
// window manager gives one. Nothing when the list cannot be had. A window's
// pid is its _NET_WM_PID as the program wrote it (see windowPidOf).
std::optional<std::vector<WindowInfo>> windows();

// The process id a process's windows carry: a process in a PID namespace
// below ours (a protected game in its sandbox session) writes the id it has
// there (the last of /proc/PID/status "NSpid:"); any other its own. The
// functions below that take a process id match its windows by both.
pid_t windowPidOf(pid_t pid);

// Shows and raises every window of the process (unhides minimised ones).
// False when it has none or there is no window system.
bool activateWindowsOf(pid_t pid);

// Whether a window of the process is in front: the window manager's active
// window, or, without a window manager, the front-most window on screen (a
// window manager may refuse to bring a window forward without a word).
// Nothing when that cannot be told (no window system, or the server did not
// answer in time).
std::optional<bool> windowOfInFront(pid_t pid);

// Asks the process's top-level windows to close, as their close button
// would: through the window manager (_NET_CLOSE_WINDOW) where one runs,
// else with WM_DELETE_WINDOW to each window that takes it. The program may
// refuse or ask first; it is never sent a signal or cut off from the
// server. False when it has no window that takes the request or there is no
// window system.
bool requestCloseOf(pid_t pid);

// The pointer as the server has it at the moment of a sample.
struct PointerState {
    QPoint position;          // root coordinates
    bool buttonDown = false;  // any mouse button held
};

// One look at one process's top-level windows and at the pointer, for a
// trace that looks several times a second. The requests go out together:
// one round trip to the server while the set of top-level windows stays
// the same, one more when windows came or went. pointer is absent when the
// server did not tell. Nothing when there is no window list (no window
// system, or the connection broke).
struct WindowSample {
    std::vector<WindowInfo> windows;
    std::optional<PointerState> pointer;
};
std::optional<WindowSample> sampleWindowsOf(pid_t pid);

// Whether the calling thread's last windows() or sampleWindowsOf() had no
// list because the server did not answer in time (a stopped or hung
// server): no call waits for the server longer than a fifth of a second,
// and while it stays silent the calls after it give no list at once.
bool windowServerWasLate();

// How many times this process has waited for the window server's answers
// so far (round trips); for benchmarks.
quint64 windowServerRoundTrips();

} // namespace platform
