#pragma once
// The launcher log, "launcher.log" in the logs folder, and reading the end
// of a log. At the bottom of the launcher: it depends on the clock and the
// paths only, so every part (the sandbox too) may write to it.

#include <QString>
#include <QStringList>

namespace Shell {

// Appends one dated line ("2025-01-31 17:04:05 +0000 <message>") to the
// launcher log; never fails towards the caller, from any thread.
void log(const QString& message);

// The last lines of the file's last 8192 bytes, oldest first: carriage
// returns taken as line ends, empty lines, terminal colour codes and the
// noise of Wine's Vulkan layer and of a download meter removed. Empty when
// the file cannot be read; a link is not followed.
QStringList tail(const QString& path, int lines);

} // namespace Shell
