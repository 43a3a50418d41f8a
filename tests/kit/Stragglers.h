#pragma once
// Processes a test program started and did not wait for (an unwaited game
// start, a helper tool, a fake Wine that still records its call) may still
// run when the program's temporary folder goes. A process that writes into
// that folder meanwhile leaves it behind. They are found by their
// environment, which names the folder, and ended before it is removed.

#include <QString>

namespace kit {

// Ends (SIGKILL) every other process whose environment holds a value that
// starts with `folder`, and waits until each has gone (a minute at most).
// Returns how many were ended.
int endProcessesUsing(const QString& folder);

} // namespace kit
