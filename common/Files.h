#pragma once
// Writing files, the one way both programs do it.
//
// A file is never rewritten in place: its new content goes into a staging
// file in the same folder (created exclusively, never through a link, named
// ".<name>-<UUID>" with the UUID in upper case), is flushed to disk and then takes the name in one
// step. A reader sees the old content or the new, never a part, and a
// failure or a crash leaves the old file as it was.
//
// A symbolic link standing at the name is replaced by the new file; it is
// never written through, so a planted link cannot redirect the write.
// A replaced regular file keeps its permission bits (a user's chmod of a
// configuration file survives the rewrite); a new file, or one replacing
// anything else, gets the mode the caller names.

#include <QByteArray>
#include <QString>

#include <sys/types.h>

#include <optional>
#include <thread>
#include <vector>

namespace common {

// Reads up to size bytes from offset on, retrying short and interrupted
// reads; fewer when the file ends first. None when a read fails.
std::optional<QByteArray> readAt(int fd, qint64 offset, qsizetype size);

// Writes everything, retrying short and interrupted writes; on a
// non-blocking descriptor that is full it waits for room. False with errno
// set when a write fails.
bool writeAll(int fd, const char* data, qsizetype size);
inline bool writeAll(int fd, const QByteArray& data)
{
    return writeAll(fd, data.constData(), data.size());
}

// A file's new content, written piece by piece (a download as it arrives)
// and put in place as a whole. Every step returns false with errno set on
// failure; the staging file is removed unless it took the name.
class StagedFile {
public:
    // stagingName replaces the file's name in the staging file's name (a
    // download's is ".download-<UUID>", which the install scripts clear when
    // a killed tool left one).
    explicit StagedFile(const QString& path, mode_t newFileMode = 0644, const QString& stagingName = {});
    // The file name in the folder open at folderFd (which stays the
    // caller's and must stay open while this one is used): nothing on the
    // way to the folder is looked up again, so a link swapped in for the
    // folder's own name later cannot redirect the write.
    StagedFile(int folderFd, const QByteArray& name, mode_t newFileMode = 0644);
    ~StagedFile();
    StagedFile(const StagedFile&) = delete;
    StagedFile& operator=(const StagedFile&) = delete;

    bool open();
    bool write(const char* data, qsizetype size);
    bool write(const QByteArray& data) { return write(data.constData(), data.size()); }
    // Flushes the content and gives it the name, replacing whatever stands
    // there.
    bool replace();
    // The same, but only when the name is free: EEXIST when it is taken (a
    // file, a folder or a link, even a dangling one).
    bool create();

private:
    bool finish(bool replacing);

    int m_folder = -1;   // AT_FDCWD for a path
    QByteArray m_path;
    QByteArray m_staging;
    mode_t m_mode;
    int m_fd = -1;
};

// Removes whatever stands at path without following a symbolic link: a
// link (even one to a folder) is unlinked, a folder goes with everything in
// it (links inside unlinked, never followed). True when nothing is left at
// path (also when nothing was there); false with errno set otherwise.
bool removePath(const QString& path);

// Removes whatever stands at a path (removePath) when it goes out of scope;
// errors ignored. A part of the tree that is no longer needed can go early,
// on a thread of its own, while the caller goes on; the end waits for it.
class RemoveTreeOnExit {
public:
    explicit RemoveTreeOnExit(QString path) : m_path(std::move(path)) {}
    ~RemoveTreeOnExit();
    RemoveTreeOnExit(const RemoveTreeOnExit&) = delete;
    RemoveTreeOnExit& operator=(const RemoveTreeOnExit&) = delete;

    // Begins removing part (what stands at a path inside the tree).
    void removeEarly(const QString& part);

private:
    QString m_path;
    std::vector<std::thread> m_removers;
};

// path gets the content data as a whole (open, write, replace).
bool writeAtomically(const QString& path, const QByteArray& data, mode_t newFileMode = 0644);
// path is created with the content data as a whole (open, write, create).
bool createAtomically(const QString& path, const QByteArray& data, mode_t mode = 0644);
// The file name in the folder open at folderFd gets the content data as a
// whole.
bool writeAtomicallyAt(int folderFd, const QByteArray& name, const QByteArray& data, mode_t newFileMode = 0644);

// Makes the folder and the folders above it that are missing, each with
// exactly mode whatever the umask (made owner-only, then given the mode, so
// it is never open wider on the way). Folders that were there keep their
// mode. True when a folder (not a link to one) stands at path in the end.
bool makeFolders(const QString& path, mode_t mode = 0755);

// Opens a log for appending (O_APPEND, close-on-exec), never through a
// link: a symbolic link, a file with another name (a hard link), anything
// but a plain file of ours at path is removed and a new file made there
// with mode (never writable by others, whatever the umask). A plain file of
// ours that others may write loses that right. -1 with errno set when it
// cannot be opened.
int openLogForAppend(const QString& path, mode_t mode = 0644);

} // namespace common
