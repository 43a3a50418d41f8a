#pragma once
// Appends one line per desktop action to the file named by
// CORVELLE_DESKTOP_RECORD, so tests can see what would have been shown.

#include <QString>

namespace platform {
bool desktopRecording();
void recordDesktop(const QString& line);
// Whether a session bus is there to talk to (its address is set or its
// socket exists); asked before touching it so that nothing is auto-launched.
bool sessionBusAvailable();
} // namespace platform
