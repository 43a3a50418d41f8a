#pragma once
// Finds the launcher window and the game's windows, brings either forward,
// hides the launcher while the game plays and warns the user.

#include <QString>

#include <optional>
#include <sys/types.h>

class QWindow;

namespace WindowControl {
QWindow* launcherWindow();
void showLauncher();
void gameStarted();
void warn(const QString& text);
// Asks the window manager to bring the game's windows forward; the process
// whose windows were asked for, or nothing (logged) when there was none or
// the request could not be made.
std::optional<pid_t> focusGame();
// Logs one line when none of the process's windows is in front, once the
// window manager has had time to act on focusGame(): it may refuse without
// a word.
void checkGameInFront(pid_t pid);
bool gameWindowOnScreen();
} // namespace WindowControl
