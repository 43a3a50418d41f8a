#pragma once
// SIGTERM and SIGINT become quit requests on the main thread: the handler
// only writes to a pipe, which the event loop watches.

#include <functional>

class QObject;

namespace QuitSignals {
// Installs the handlers; call early, before anything slow. Signals that
// arrive before watch() wait in the pipe.
void install();
// Calls onSignal on the main thread for every signal received.
void watch(QObject* owner, std::function<void()> onSignal);
} // namespace QuitSignals
