#pragma once
// The application: the process entry, the launcher window and the settings
// shortcut.

namespace MTGOApp {
// Runs the application to its end and returns the exit status.
int main(int argc, char** argv);
} // namespace MTGOApp
