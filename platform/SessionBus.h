#pragma once
// The desktop session's message bus, connected ahead of its first use.

#include <future>

namespace platform {

// Connects to the session bus on a thread of its own while the start goes
// on, so that its first use on the main thread (the accessibility bridge's,
// as the event loop starts) finds the connection made. Without a running
// bus, libdbus first tries to launch one for the X display, which takes a
// while. The future is over once the attempt is; it waits for it when
// destroyed, which must come before the application object goes.
std::future<void> connectSessionBusAhead();

} // namespace platform
