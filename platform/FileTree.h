#pragma once
// Whole folders: the copy-on-write copy of a game folder, its removal and a
// walk over its files, all through folder descriptors. Nothing here follows
// a symbolic link (a link is copied, removed or reported as the link it
// is), no path grows with the depth of the tree, and at most a bounded
// number of descriptors is open at any depth.

#include <QByteArray>
#include <QString>

#include <functional>
#include <optional>
#include <sys/types.h>
#include <vector>

namespace platform {

struct CloneOutcome {
    int error = 0;           // 0: the copy is complete; else the error number of the step that failed
    qint64 entries = 0;      // entries made (folders, files, links, ...)
    qint64 shared = 0;       // regular files whose data is shared with the source (reflinks)
    qint64 copied = 0;       // regular files whose data was copied
    qint64 skipped = 0;      // device nodes, which are not copied
};

struct CloneOptions {
    // Called after each entry is made, with the counts so far.
    std::function<void(const CloneOutcome& sofar)> progress;
};

// Makes target (which must not exist; its parent must) a copy of the folder
// source, the counterpart of a clone of a folder on APFS:
// - regular files share their data with the source through reflinks
//   (FICLONE); where the file system cannot share data, it is copied
//   instead, holes kept, but only when the target's file system has room
//   for all the source's data (and a reserve); otherwise ENOSPC;
// - folders, symbolic links (recreated, never followed), FIFOs and sockets
//   are recreated; device nodes are left out;
// - modes, ownership where the caller may set it, access and modification
//   times and "user." extended attributes are kept, so that unchanged files
//   compare equal by size and time.
// On failure the part made is removed again and error names the failure.
CloneOutcome cloneFolder(const QString& source, const QString& target, const CloneOptions& options = {});

struct RemoveOptions {
    // Called after a folder's entries were read and before any of them is
    // removed, with the folder's descriptor and its depth (the top is 0).
    std::function<void(int folderFd, int depth)> listed;
};

// Removes path and everything below it. A symbolic link is removed itself,
// never what it points at; a folder that is not readable or writable by its
// owner is made so first. True when path is gone (or was never there).
bool removeFolder(const QString& path, const RemoveOptions& options = {});

// One entry met by walkFolder: everything but folders (which are walked).
struct WalkEntry {
    // The path below the walked folder, split into its names (raw bytes).
    const std::vector<QByteArray>& parts;
    int folderFd;            // the folder that holds the entry
    const char* name;        // its name in that folder
    unsigned char type;      // DT_REG, DT_LNK, ... (DT_UNKNOWN: gone since the listing)
};

struct WalkCallbacks {
    // Every entry that is not a folder, in the folder's own order.
    std::function<void(const WalkEntry&)> entry;
    // Decides whether a folder is walked into (all are without it).
    std::function<bool(const std::vector<QByteArray>& parts)> enter;
    // A folder that could not be opened or read: its path parts and the
    // error number. The walk goes on with the next entry.
    std::function<void(const std::vector<QByteArray>& parts, int error)> unreadable;
};

// Walks the folder open at folderFd (the descriptor stays the caller's),
// depth first, without following links.
void walkFolder(int folderFd, const WalkCallbacks& callbacks);

// Opens name inside the folder parentFd as a folder, refusing a symbolic
// link; -1 with errno on failure.
int openFolderAt(int parentFd, const char* name);

// The first symbolic link below folder whose target is absolute or, once
// resolved, lies outside folder: its path below folder ("." for folder
// itself when that is a link or no folder). Every link is resolved as the
// system would follow it, links through links included; a link whose
// target is missing or loops stays inside when its names never climb above
// folder. A folder below that cannot be read counts as leaving too (what
// it holds is unknown). Nothing when every link stays inside.
std::optional<QByteArray> linkLeaving(const QString& folder);

// Copies the first size bytes of the file in into out, both from offset 0
// whatever their file positions, holes kept; out is size bytes long
// afterwards. False with errno on failure.
bool copyFileData(int in, int out, off_t size);

} // namespace platform
