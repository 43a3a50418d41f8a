#pragma once
// Whether the sandbox sessions started with a runtime folder have ended.
// Header only: the test programs' main function, which has no kit, asks it
// too.

#include "sandbox/SessionPlace.h"

#include <QDir>
#include <QFile>
#include <QString>

#include <unistd.h>

namespace kit {

// A session's keeper stays a moment after the session's last process, then
// takes the session's folder away: every session has ended once the state
// folder under runtimeDir (XDG_RUNTIME_DIR, not empty) is gone or empty.
inline bool sandboxSessionsEnded(const QString& runtimeDir)
{
    const QByteArray runtime = QFile::encodeName(runtimeDir);
    const QDir state(QFile::decodeName(sandbox::session::stateFolder(runtime.constData(), ::getuid()).c_str()));
    return !state.exists() || state.isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
}

} // namespace kit
