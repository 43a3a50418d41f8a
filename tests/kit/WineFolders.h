#pragma once
// Wine's folders in /tmp, which Wine leaves behind: the user's folder
// /tmp/.wine-<uid>, shared by every Wine of the user (the launcher's sandbox
// makes it too), and for each prefix a server folder named after the
// prefix's device and inode, in the user's folder or in a folder of its own
// (/tmp/wine-XXXXXX).

#include <QString>

namespace kit {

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
