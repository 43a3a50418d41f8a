#pragma once
// A stand-in for the player's clicks, for end-to-end tests of the real
// launcher: with the test switch CORVELLE_USER_ACTIONS naming a file, the
// launcher reads the lines appended to it ("play", "stop", "show",
// "restart", "repair", "report", "settings", "close-settings") and calls the
// engine as the launcher's buttons would (the maintenance panel's Repair,
// the support form's Save to Downloads, the gear, the settings window's
// close button).
// A release build has no such switch (no test switch at all).

namespace UserActions {

// Starts following the file when the switch names one; returns at once.
void watch();

} // namespace UserActions
