#pragma once
// The system waking from sleep (the workspace's did-wake notification). On
// this machine logind's PrepareForSleep(false) signal on the system bus
// (org.freedesktop.login1.Manager), which it sends on resume. Without a
// system bus, or without logind, no wake is ever reported.

#include <functional>

namespace platform {

// Calls woke on the calling thread, which runs an event loop, after every
// wake. One callback per process; a later call replaces it.
void watchSystemWake(std::function<void()> woke);

} // namespace platform
