#pragma once
// Walks of the game client's ClickOnce store. The store is written by
// ClickOnce inside Wine, that is by Windows programs, so a walk never
// follows a symbolic link (neither into a folder nor to a file), looks at
// an entry's kind before it opens it, and opens files without following
// links.

#include <QByteArray>
#include <QString>

#include <functional>
#include <optional>

namespace clientstore {

enum class Kind { folder, file, link, other };

// One entry met by a walk.
struct Item {
    int parentFd = -1;         // the open folder that holds it
    const char* name = nullptr;
    const QByteArray* path = nullptr;        // full path, file-system bytes
    const QByteArray* parentName = nullptr;  // the holding folder's name
    Kind kind = Kind::other;

    QString pathText() const;
    bool nameIs(const char* text) const;
    bool pathContains(const QByteArray& text) const { return path->contains(text); }
};

// What a visitor wants next: for a folder, walk into it or pass over it;
// stop ends the whole walk.
enum class Step { into, over, stop };

// Walks everything below root, depth first, each folder's entries in the
// order the folder lists them, hidden ones included; the visitor sees an
// entry before the walk goes into it. Links are reported as links and never
// followed; a folder that cannot be opened is not entered. False when root
// itself cannot be opened as a folder (a link to a folder counts as none).
bool walk(const QString& root, const std::function<Step(const Item&)>& visit);

// The bytes of a regular file met by a walk when it is smaller than cap:
// looked at (without following a link) before it is opened, opened without
// following a link, read through that one descriptor. None otherwise.
std::optional<QByteArray> readRegular(const Item& item, qint64 cap);

// Whether the regular file met by a walk contains the bytes, read in
// pieces rather than whole; none when it cannot be read.
std::optional<bool> fileContains(const Item& item, const QByteArray& needle);

// The installed deployment manifests of a store: every regular file whose
// folder is named "manifests", below 4,000,000 bytes, each file read once
// (a file met under two names is read at its first).
struct ManifestScan {
    bool storeReadable = false;   // the store could be walked
    bool anyInstalled = false;    // a manifest holding the game's identity
    bool wantedInstalled = false; // one holding the wanted identity (the scan then stops)
    int filesRead = 0;
    int entriesSeen = 0;
};
ManifestScan scanManifests(const QString& store, const QByteArray& identity, const QByteArray& wanted);

} // namespace clientstore
