#pragma once
// The lines "--sandbox-selftest" prints when every check passes, in copy
// mode or in read-only mode.

#include <QStringList>

namespace selftest {

enum class Mode { copy, readOnly };

// Every check's line, "ok   " and its text, in the order of the run. With
// linkHelper false, the helper's failure line stands for the link checks.
QStringList passingLines(Mode mode, bool linkHelper = true);

} // namespace selftest
