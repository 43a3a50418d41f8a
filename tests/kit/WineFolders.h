#pragma once
// Wine's folders in /tmp, which Wine leaves behind: the user's folder
// /tmp/.wine-<uid>, shared by every Wine of the user (the launcher's sandbox
// makes it too), and for each prefix a server folder named after the
// prefix's device and inode, in the user's folder or in a folder of its own
// (/tmp/wine-XXXXXX).

#include "tests/kit/Kit.h"

#include <QProcessEnvironment>
#include <QString>

namespace kit {

// Wine's server ends a few seconds after its last program, and on the way
// out it kills what still runs: a program that starts in that moment, or
// one Wine counts as a system program, is cut off, more often the busier the
// machine. A persistent server has no such moment. bootPrefix builds the
// prefix named in env under one, then ends it (its registry written out):
// the caller starts the next server as it needs.
RunResult bootPrefix(const QString& wine, const QString& wineserver, const QProcessEnvironment& env, int timeoutMs = 300000);
// A server for the prefix named in env that stays until "wineserver -k"
// (a server that still runs keeps its idle time: end it first).
bool startPersistentServer(const QString& wineserver, const QProcessEnvironment& env);
// "wineserver -k", then waits until it has ended.
void endServer(const QString& wineserver, const QProcessEnvironment& env);

// Once the prefix's server has ended: removes its server folder, and the
// folder of its own around it.
void removeWineServerFolder(const QString& prefix);

// The user's folder, made by Wine and by the launcher's sandbox (which
// works out the session folder in it). When destroyed, removes it if it is
// empty: an empty one holds no server, and whether it was there before
// cannot be told when test programs run side by side (one removes it,
// another makes it again). A folder in use is never empty.
class WineUserFolder {
public:
    WineUserFolder() = default;
    ~WineUserFolder();
    WineUserFolder(const WineUserFolder&) = delete;
    WineUserFolder& operator=(const WineUserFolder&) = delete;

    static QString path();
};

} // namespace kit
