#pragma once
// Folder trees for the protected-mode tests: a made-up game folder and a
// manifest that says everything a copy must keep of a tree.

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <optional>

namespace treekit {

// One line per entry below root, sorted: the path (bytes that are not
// printable ASCII as \xNN), its type, mode, owner, modification time in
// nanoseconds (folders' left out unless folderTimes), size, and the SHA-1
// of a file's data, a link's target or a node's kind, and its "user."
// extended attributes. Links are never followed.
QStringList manifest(const QString& root, bool folderTimes = true);

// The game's data area below a game folder for the login name.
QString dataArea(const QString& login);

// A small game folder at root (made): registry files, a Windows folder with
// a program, the data area with settings files, the user folders as links,
// drive links (c: and a z: leading to decoy), a FIFO, a file with a user
// extended attribute and old times, an executable and a sparse file of
// 64 MiB + 1 byte. False when any of it could not be made (a full disk).
bool makeGameFolder(const QString& root, const QString& login, const QString& decoy);

// A chain of depth folders (names of 200 characters) below base, deeper
// than any path may be long, with a file named leaf holding data at the
// bottom. False when any step failed.
bool makeDeepChain(const QString& base, int depth, const QByteArray& leaf, const QByteArray& data);
// The bottom file's data of such a chain; none when it cannot be read.
std::optional<QByteArray> readDeepChain(const QString& base, int depth, const QByteArray& leaf);

// Writes a file with its folders.
bool put(const QString& path, const QByteArray& data);

// While it lives, the calling thread (and threads it starts) works with a
// user's file rights even as root: the modes of files and folders apply
// (no CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER), as they do for
// the player. Does nothing for a process that is not root.
class OwnFileRights {
public:
    OwnFileRights();
    ~OwnFileRights();
    OwnFileRights(const OwnFileRights&) = delete;
    OwnFileRights& operator=(const OwnFileRights&) = delete;
    bool active() const { return m_active; }

private:
    bool m_active = false;
    unsigned m_effective[2] = {0, 0};
};

} // namespace treekit
