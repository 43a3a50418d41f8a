#pragma once
// Whether this process is a screenshot render. A render puts the shared
// models into made-up states one after another (a running game, low
// memory, Remote Play on and kept on...) only to draw them: none of those
// states may reach outside the process. While it is set, the services that
// would act on a state change leave it at a log line or at nothing: no
// "game-phase" file, no idle-sleep hold, no usage event, no upload, no
// notification, no badge or attention request.

#include <atomic>

namespace RenderRun {
inline std::atomic<bool> g_active{false};
// Set once, before the application object is made, for the life of the
// process (tests set and clear it).
inline void setActive(bool on) { g_active.store(on); }
inline bool active() { return g_active.load(); }
} // namespace RenderRun
