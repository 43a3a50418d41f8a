#pragma once
// Finds the launcher window and the game's windows, brings either forward,
// hides the launcher while the game plays and warns the user.

#include <QString>

class QWindow;

namespace WindowControl {
QWindow* launcherWindow();
void showLauncher();
void gameStarted();
void warn(const QString& text);
void focusGame();
bool gameWindowOnScreen();
} // namespace WindowControl
