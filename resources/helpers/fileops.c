// fileops: the few file operations the payload scripts cannot do safely with
// the shell's own tools. It ships in the bundle's payload folder, beside them.
//
//   fileops place SRC DEST
//       Puts SRC at DEST in one step: at every instant DEST names either what
//       was there or SRC. A file, a link or an empty folder at DEST is
//       replaced (rename); anything else there (a folder with content, an
//       entry of another kind than SRC) is exchanged with SRC, so that SRC's
//       name then holds the old entry for the caller to remove. Links are
//       never followed. Exit status 0 when done, 4 when DEST is in the way
//       and this file system cannot exchange two entries (nothing changed),
//       1 on any other failure.
//
//   fileops lockfile PATH
//       Makes PATH a plain file to lock: creates it (never through a link)
//       when it is missing; a folder there (an earlier scheme's lock) is
//       moved into a new folder "PATH.old.XXXXXX" beside it, for the caller
//       to remove; a link or any other kind of entry is removed. A plain
//       file is left as it is, and never removed. Exit status 0 when PATH is
//       a plain file, 1 on failure.
//
//   fileops lock FD PATH
//       Takes an exclusive flock(2) on the open descriptor FD, which the
//       caller opened on PATH (a plain file or a folder) and keeps open: the
//       lock then lasts as long as the caller or any child that inherited FD
//       lives, and the system releases it on any death. Exit status 0 when
//       locked, 1 when another process holds it, 2 when FD is not (or no
//       longer) the plain file or folder at PATH (open it again and retry),
//       3 on failure.

#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

static const char* g_command = "";

static int failed(int status, const char* what, const char* path)
{
    fprintf(stderr, "fileops %s: %s %s: %s\n", g_command, what, path, strerror(errno));
    return status;
}

static int exchange(const char* a, const char* b)
{
#ifdef __APPLE__
    return renamex_np(a, b, RENAME_SWAP);
#else
    return renameat2(AT_FDCWD, a, AT_FDCWD, b, RENAME_EXCHANGE);
#endif
}

// Whether the folder at path is `folder` itself or lies inside it (links
// not followed on the way up).
static int isWithin(const char* path, const struct stat* folder)
{
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return 0;
    for (int depth = 0; depth < 4096; ++depth) {
        struct stat st;
        if (fstat(fd, &st) != 0)
            break;
        if (st.st_dev == folder->st_dev && st.st_ino == folder->st_ino) {
            close(fd);
            return 1;
        }
        const int up = openat(fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        struct stat upSt;
        if (up < 0 || fstat(up, &upSt) != 0 || (upSt.st_dev == st.st_dev && upSt.st_ino == st.st_ino)) {
            if (up >= 0)
                close(up);
            break;   // the root
        }
        close(fd);
        fd = up;
    }
    close(fd);
    return 0;
}

// The parent folder of a path, in buf.
static void parentOf(const char* path, char* buf, size_t size)
{
    const char* slash = strrchr(path, '/');
    if (!slash)
        snprintf(buf, size, ".");
    else if (slash == path)
        snprintf(buf, size, "/");
    else
        snprintf(buf, size, "%.*s", (int)(slash - path), path);
}

// An exchange that the kernel refuses with EINVAL for what the two entries
// are, not for what the file system can do: one of them holds the other.
static int holdsTheOther(const char* a, const char* b)
{
    char parent[PATH_MAX];
    struct stat st;
    if (lstat(a, &st) == 0 && S_ISDIR(st.st_mode)) {
        parentOf(b, parent, sizeof parent);
        if (isWithin(parent, &st))
            return 1;
    }
    if (lstat(b, &st) == 0 && S_ISDIR(st.st_mode)) {
        parentOf(a, parent, sizeof parent);
        if (isWithin(parent, &st))
            return 1;
    }
    return 0;
}

static int place(const char* src, const char* dest)
{
    if (rename(src, dest) == 0)
        return 0;
    // What the rename refuses: a folder with content at DEST, or an entry of
    // another kind (a folder in place of a file, or the other way round).
    if (errno != ENOTEMPTY && errno != EEXIST && errno != EISDIR && errno != ENOTDIR)
        return failed(1, "cannot rename to", dest);
    if (exchange(src, dest) == 0)
        return 0;
    const int e = errno;
    // EINVAL also answers an exchange of a folder with an entry inside it,
    // which no file system can do: that is a failure of its own.
    if ((e == EINVAL && !holdsTheOther(src, dest)) || e == ENOTSUP || e == EOPNOTSUPP || e == ENOSYS)
        return 4;
    errno = e;
    return failed(1, "cannot exchange with", dest);
}

// Runs that find something else than a plain file at the lock's name take
// turns in putting it away (an flock on the folder that holds it, for that
// moment only): an entry is removed only after it was looked at under that
// lock, so no run ever removes the plain file that another run has just made.
// Making the file needs no turn: O_EXCL fails while anything is there.
static int lockfile(const char* path)
{
    char aside[PATH_MAX];
    char folder[PATH_MAX];
    if (snprintf(aside, sizeof aside, "%s.old.XXXXXX", path) >= (int)sizeof aside) {
        errno = ENAMETOOLONG;
        return failed(1, "path too long", path);
    }
    const char* slash = strrchr(path, '/');
    if (!slash)
        strcpy(folder, ".");
    else if (slash == path)
        strcpy(folder, "/");
    else
        snprintf(folder, sizeof folder, "%.*s", (int)(slash - path), path);

    int turnFd = -1;
    int status = -1;
    for (int turn = 0; turn < 100 && status < 0; ++turn) {
        struct stat st;
        if (lstat(path, &st) != 0) {
            if (errno != ENOENT) {
                status = failed(1, "cannot look at", path);
                break;
            }
            const int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
            if (fd >= 0) {
                close(fd);
                status = 0;
                break;
            }
            if (errno != EEXIST) {
                status = failed(1, "cannot create", path);
                break;
            }
            continue;
        }
        if (S_ISREG(st.st_mode)) {
            status = 0;
            break;
        }
        if (turnFd == -1) {
            // Take the turn, then look again. A file system without locks on
            // folders goes on without.
            turnFd = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (turnFd >= 0 && flock(turnFd, LOCK_EX) != 0) {
                close(turnFd);
                turnFd = -2;
            }
            if (turnFd == -1)
                turnFd = -2;
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            // Only a folder can take the place of an empty folder.
            strcpy(aside + strlen(path), ".old.XXXXXX");
            if (!mkdtemp(aside)) {
                status = failed(1, "cannot make a folder beside", path);
                break;
            }
            if (rename(path, aside) == 0)
                continue;
            const int e = errno;
            rmdir(aside);
            errno = e;
            if (e != EISDIR && e != ENOTDIR && e != ENOENT && e != ENOTEMPTY && e != EEXIST) {
                status = failed(1, "cannot move aside", path);
                break;
            }
            continue;
        }
        // A link (never followed) or a pipe, socket or device.
        if (unlink(path) != 0 && errno != ENOENT) {
            status = failed(1, "cannot remove", path);
            break;
        }
    }
    if (turnFd >= 0)
        close(turnFd);
    if (status < 0) {
        errno = EAGAIN;
        status = failed(1, "keeps changing:", path);
    }
    return status;
}

static int lock(const char* fdText, const char* path)
{
    char* end = NULL;
    errno = 0;
    const long fd = strtol(fdText, &end, 10);
    if (errno != 0 || end == fdText || *end != '\0' || fd < 0 || fd > INT_MAX) {
        errno = EBADF;
        return failed(3, "not a descriptor:", fdText);
    }
    struct stat held, named;
    if (fstat((int)fd, &held) != 0)
        return failed(3, "cannot look at descriptor", fdText);
    if (lstat(path, &named) != 0 || !(S_ISREG(held.st_mode) || S_ISDIR(held.st_mode)) || held.st_dev != named.st_dev ||
        held.st_ino != named.st_ino)
        return 2;
    if (flock((int)fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK)
            return 1;
        return failed(3, "cannot lock", path);
    }
    // Still the one at PATH: a lock file is replaced only when it is a
    // folder or a link, and a folder is removed only under its lock, so
    // this holds unless someone else tampers with it.
    if (lstat(path, &named) != 0 || held.st_dev != named.st_dev || held.st_ino != named.st_ino) {
        flock((int)fd, LOCK_UN);
        return 2;
    }
    return 0;
}

int main(int argc, char** argv)
{
    if (argc >= 2)
        g_command = argv[1];
    if (argc == 4 && strcmp(argv[1], "place") == 0)
        return place(argv[2], argv[3]);
    if (argc == 3 && strcmp(argv[1], "lockfile") == 0)
        return lockfile(argv[2]);
    if (argc == 4 && strcmp(argv[1], "lock") == 0)
        return lock(argv[2], argv[3]);
    fprintf(stderr, "usage: fileops place SRC DEST | lockfile PATH | lock FD PATH\n");
    return 64;
}
