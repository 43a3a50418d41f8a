#pragma once
// File helpers of the tool. Failures are thrown as SystemError. Nothing is
// ever overwritten in place: new content goes to a dot-prefixed staging file
// with a fresh UUID in the same folder and is swapped in by one rename.

#include "common/Files.h"
#include "prefixprep/Errors.h"

#include <QByteArray>
#include <QList>
#include <QSet>
#include <QString>

#include <optional>
#include <thread>
#include <vector>

namespace prefixprep::files {

// A new random UUID in its standard upper-case text form (8-4-4-4-12).
QString newUUID();

// parent + "/" + name, without doubling a slash.
QString join(const QString& parent, const QString& name);
QString parentOf(const QString& path);
// The name after the last slash; trailing slashes do not count, and the
// root is "/".
QString lastComponent(const QString& path);
// An argument turned into an absolute path as it stands (relative to the
// current folder), without trailing slashes.
QString absoluteLocation(const QString& path);

bool exists(const QString& path);       // lstat succeeds
bool isDirectory(const QString& path);  // stat, links followed
bool isRegularFile(const QString& path);
// The link's target text, or nothing when path is not a symbolic link.
std::optional<QString> readLink(const QString& path);
// realpath(3), or nothing when it cannot be resolved.
std::optional<QString> realPath(const QString& path);

// A folder's entries (without "." and ".."), each with its dirent type
// (DT_REG, DT_DIR, DT_LNK, ...; links are not followed), in the order the
// file system gives them. Nothing when the folder does not exist;
// SystemError "Could not list <path>" when it cannot be read.
struct FolderEntry {
    QString name;
    unsigned char type;
};
std::optional<QList<FolderEntry>> listFolder(const QString& path);

// Opens for reading (links followed); SystemError "Could not open <path>".
int openForReading(const QString& path);

// A file open for reading, closed when it goes out of scope. Errors are
// thrown as SystemError naming the file.
class ReadOnlyFile {
public:
    explicit ReadOnlyFile(QString path);
    ~ReadOnlyFile();
    ReadOnlyFile(const ReadOnlyFile&) = delete;
    ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;
    // Up to size bytes (fewer only at the end of the file); 0 at the end.
    qsizetype read(char* buffer, qsizetype size);
    QByteArray read(qsizetype size);
    void seek(qint64 offset);
    int descriptor() const { return m_fd; }

private:
    QString m_path;
    int m_fd = -1;
};

// Whole file, at most maxBytes (more is an error).
QByteArray read(const QString& path, qint64 maxBytes = 64 << 20);
// Like read, but nothing instead of an error.
std::optional<QByteArray> tryRead(const QString& path, qint64 maxBytes = 64 << 20);

// common::writeAtomically (new files 0644, a replaced file keeps its
// permission bits, a link is replaced); SystemError "Could not write <path>".
void writeAtomically(const QString& path, const QByteArray& data);

// Creates the folder and missing parents; an existing folder is fine.
void makeDirectories(const QString& path);
// Copies a regular file to a new file (fails when target exists, never
// follows a link at target), synced unless told otherwise. The kernel copies
// the bytes (copy_file_range) where it can.
enum class Sync { yes, no };
void copyFile(const QString& source, const QString& target, Sync sync = Sync::yes);

// The files and folders a step wrote, made durable together before a step
// that must not come before them (a marker that says they are there). Only
// these are flushed, never the whole file system, so the time does not
// depend on what other programs wrote. The flushes run side by side, which
// disks serve far faster than one after another, and may start early on
// another thread while the caller goes on.
class FlushList {
public:
    FlushList() = default;
    ~FlushList();  // waits for a flush that was started (its failure ignored)
    FlushList(const FlushList&) = delete;
    FlushList& operator=(const FlushList&) = delete;

    // A file written or moved into place, and the folder that names it.
    void addFile(const QString& path);
    // A folder whose entries changed (one created in it, for instance).
    void addFolder(const QString& path);
    // Starts flushing everything noted so far on another thread; nothing
    // may be added afterwards.
    void startFlush();
    // Returns when every file and folder is on disk (flushing them now
    // unless startFlush did). SystemError "Could not flush <path>" for the
    // first that fails.
    void flush();

private:
    void flushNow();

    QSet<QString> m_files;
    QSet<QString> m_folders;
    std::thread m_flusher;
    std::optional<SystemError> m_failure;
};

// rename(2); on another file system, copy and delete.
void moveFile(const QString& source, const QString& target);
void removeFile(const QString& path);
// Removes a file or folder tree; errors ignored.
void removeTreeQuietly(const QString& path);
// Byte-for-byte equality of two files; false when either cannot be read.
bool sameContents(const QString& a, const QString& b);

// Removes a folder tree when it goes out of scope (errors ignored; links
// removed, never followed); parts of it can go early, on other threads.
using common::RemoveTreeOnExit;

// Removes a file when it goes out of scope (errors ignored), unless released.
class RemoveOnExit {
public:
    explicit RemoveOnExit(QString path) : m_path(std::move(path)) {}
    ~RemoveOnExit();
    RemoveOnExit(const RemoveOnExit&) = delete;
    RemoveOnExit& operator=(const RemoveOnExit&) = delete;
    void release() { m_path.clear(); }

private:
    QString m_path;
};

} // namespace prefixprep::files
