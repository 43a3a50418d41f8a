#pragma once
// Keeps the computer from idle sleep while Remote Play is on and kept on, so
// that a device can start the game at any time.

#include <optional>

namespace StayAwake {
// Takes or releases the idle-sleep hold to match the current state. Never
// fails towards the caller; calling it again in an unchanged state does
// nothing. A hold asked for is logged as in force once the system granted
// it; a hold lost afterwards is logged once as released, and the next call
// asks again. A hold the system refused (no system bus, no logind) is said
// in one log line until a hold is granted again; the next call asks again.
void update();
// Whether an idle-sleep hold is in force (granted and not lost).
bool held();
// Whether the computer runs on battery power (previewOnBattery when set).
bool onBattery();
// The screenshot renderer's override of onBattery().
inline std::optional<bool> previewOnBattery;
} // namespace StayAwake
