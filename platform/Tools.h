#pragma once
// The system programs the launcher starts by path. The paths stay the ones
// the launcher is written against ("/usr/bin/osascript", "/usr/bin/pkexec",
// "/bin/bash"...); in tests CORVELLE_TOOLS_DIR points every one of them at a
// recording stand-in of the same file name in that folder.

#include <QString>

namespace platform {

// The path to start for a tool: the given path, or the stand-in's path.
QString toolPath(const QString& defaultPath);

} // namespace platform
