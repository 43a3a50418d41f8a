/* A small program the sandbox tests run inside the sandbox. One action per
 * run; it prints what it found and ends with 0 when the action worked, 1
 * when the system refused it (the reason on standard error).
 *
 *   probe read FILE            print the file
 *   probe list FOLDER          print the folder's entries
 *   probe write FILE TEXT      create or replace the file with TEXT
 *   probe replace FILE TEXT    write TEXT to FILE.tmp, rename it over FILE
 *   probe mkdir FOLDER
 *   probe rename FROM TO
 *   probe link FROM TO         a hard link
 *   probe symlink TARGET LINK
 *   probe remove FILE
 *   probe truncate FILE        to 0 bytes, by its path
 *   probe chmod FILE           mode 0777
 *   probe reopen FILE TEXT     open FILE for reading, then its descriptor
 *                              again for writing through /proc/self/fd, and
 *                              write TEXT
 *   probe run PROGRAM [ARG]... start the program (exec)
 *   probe stay FOLDER          write FOLDER/started (its pid), wait until
 *                              FOLDER/stop exists, write FOLDER/done
 *   probe env NAME             print the variable
 *   probe hold FOLDER FILE...  write FOLDER/started (its pid), wait until
 *                              FOLDER/stop exists, then try to create each
 *                              FILE; prints one line per FILE ("ok" or the
 *                              reason) and ends with the number that worked
 *   probe race TOOLS OTHER N   N rounds of create, rename and remove calls
 *                              whose path buffers another thread keeps
 *                              switching between text and program names in
 *                              TOOLS (and OTHER); ends with 0 after N rounds
 *   probe call FORM FOLDER NAME [NAME2]
 *                              one system call by its own number, on names
 *                              in FOLDER: open, creat, openat (FOLDER as a
 *                              dirfd), openat-cwd (FOLDER as the working
 *                              folder, a relative name), openat2, rename,
 *                              renameat, renameat2 (RENAME_NOREPLACE),
 *                              unlink, unlinkat; ends with 3 when this
 *                              architecture has no such call
 *   probe creates FOLDER N [ENDING]
 *                              N times: create FOLDER/f<i>ENDING (.txt when
 *                              not given), write a byte, close, remove;
 *                              prints the nanoseconds it took
 */
#define _GNU_SOURCE
#include <errno.h>
#include <pthread.h>
#include <time.h>
#include <fcntl.h>
#include <dirent.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <linux/openat2.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>

static int refused(const char* what, const char* path)
{
    fprintf(stderr, "probe: %s %s: %s\n", what, path, strerror(errno));
    return 1;
}

static int writeFile(const char* path, const char* text)
{
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return refused("write", path);
    size_t n = strlen(text);
    if (write(fd, text, n) != (ssize_t)n || close(fd) != 0)
        return refused("write", path);
    return 0;
}

static int exists(const char* folder, const char* name)
{
    char path[4096];
    snprintf(path, sizeof path, "%s/%s", folder, name);
    return access(path, F_OK) == 0;
}

// Writes FOLDER/started (its pid) and waits until FOLDER/stop exists.
static int announceAndWait(const char* folder)
{
    char path[4096], pid[32], events[4096];
    int watch = inotify_init1(IN_CLOEXEC);
    if (watch < 0 || inotify_add_watch(watch, folder, IN_CREATE | IN_MOVED_TO) < 0)
        return refused("watch", folder);
    snprintf(path, sizeof path, "%s/started", folder);
    snprintf(pid, sizeof pid, "%d", (int)getpid());
    if (writeFile(path, pid) != 0)
        return 1;
    while (!exists(folder, "stop")) {
        if (read(watch, events, sizeof events) < 0 && errno != EINTR)
            return refused("watch", folder);
    }
    close(watch);
    return 0;
}

static int stay(const char* folder)
{
    char path[4096], pid[32];
    if (announceAndWait(folder) != 0)
        return 1;
    snprintf(path, sizeof path, "%s/done", folder);
    snprintf(pid, sizeof pid, "%d", (int)getpid());
    return writeFile(path, pid);
}

static int hold(const char* folder, int count, char** files)
{
    if (announceAndWait(folder) != 0)
        return 100;
    int worked = 0;
    for (int i = 0; i < count; ++i) {
        int fd = open(files[i], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        printf("%s %s\n", files[i], fd >= 0 ? "ok" : strerror(errno));
        if (fd >= 0) {
            close(fd);
            ++worked;
        }
    }
    return worked;
}

// The race: one thread rewrites three path buffers over and over while the
// main thread makes calls with them.
struct Race {
    char create[4096], renameTo[4096], removed[4096];
    const char* createNames[3];
    const char* renameNames[3];
    const char* removeNames[2];
    int stop;
};

static void* switchNames(void* arg)
{
    struct Race* r = arg;
    while (!__atomic_load_n(&r->stop, __ATOMIC_RELAXED)) {
        for (int i = 0; i < 3; ++i) {
            strcpy(r->create, r->createNames[i]);
            strcpy(r->renameTo, r->renameNames[i]);
            strcpy(r->removed, r->removeNames[i % 2]);
        }
    }
    return NULL;
}

static int race(const char* tools, const char* other, int rounds)
{
    static struct Race r;
    char names[8][4096];
    snprintf(names[0], sizeof names[0], "%s/race.txt", tools);
    snprintf(names[1], sizeof names[1], "%s/race.exe", tools);
    snprintf(names[2], sizeof names[2], "%s/race.exe", other);
    snprintf(names[3], sizeof names[3], "%s/moved.txt", tools);
    snprintf(names[4], sizeof names[4], "%s/moved.dll", tools);
    snprintf(names[5], sizeof names[5], "%s/AutoInstall.exe", tools);
    snprintf(names[6], sizeof names[6], "%s/gone.txt", tools);
    snprintf(names[7], sizeof names[7], "%s/source.txt", tools);
    r.createNames[0] = names[0], r.createNames[1] = names[1], r.createNames[2] = names[2];
    r.renameNames[0] = names[3], r.renameNames[1] = names[4], r.renameNames[2] = names[5];
    r.removeNames[0] = names[6], r.removeNames[1] = names[5];
    strcpy(r.create, names[0]);
    strcpy(r.renameTo, names[3]);
    strcpy(r.removed, names[6]);
    pthread_t thread;
    if (pthread_create(&thread, NULL, switchNames, &r) != 0)
        return refused("thread", tools);
    for (int i = 0; i < rounds; ++i) {
        int fd = open(r.create, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd >= 0)
            close(fd);
        // A text file to move, moved under a switching name.
        fd = open(names[7], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd >= 0)
            close(fd);
        rename(names[7], r.renameTo);
        fd = open(names[6], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd >= 0)
            close(fd);
        unlink(r.removed);
    }
    __atomic_store_n(&r.stop, 1, __ATOMIC_RELAXED);
    pthread_join(thread, NULL);
    return 0;
}

static int call(const char* form, const char* folder, const char* name, const char* name2)
{
    char path[4096], path2[4096];
    snprintf(path, sizeof path, "%s/%s", folder, name);
    snprintf(path2, sizeof path2, "%s/%s", folder, name2 ? name2 : "");
    int dir = open(folder, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        return refused("open", folder);
    long r = -2;
    const int make = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
#ifdef SYS_open
    if (strcmp(form, "open") == 0)
        r = syscall(SYS_open, path, make, 0644);
#endif
#ifdef SYS_creat
    if (strcmp(form, "creat") == 0)
        r = syscall(SYS_creat, path, 0644);
#endif
    if (strcmp(form, "openat") == 0)
        r = syscall(SYS_openat, dir, name, make, 0644);
    if (strcmp(form, "openat-cwd") == 0) {
        if (chdir(folder) != 0)
            return refused("chdir", folder);
        r = syscall(SYS_openat, AT_FDCWD, name, make, 0644);
    }
    if (strcmp(form, "openat2") == 0) {
        struct open_how how = {.flags = make, .mode = 0644};
        r = syscall(SYS_openat2, dir, name, &how, sizeof how);
    }
#ifdef SYS_rename
    if (strcmp(form, "rename") == 0)
        r = syscall(SYS_rename, path, path2);
#endif
#ifdef SYS_renameat
    if (strcmp(form, "renameat") == 0)
        r = syscall(SYS_renameat, dir, name, dir, name2);
#endif
    if (strcmp(form, "renameat2") == 0)
        r = syscall(SYS_renameat2, dir, name, dir, name2, RENAME_NOREPLACE);
#ifdef SYS_unlink
    if (strcmp(form, "unlink") == 0)
        r = syscall(SYS_unlink, path);
#endif
    if (strcmp(form, "unlinkat") == 0)
        r = syscall(SYS_unlinkat, dir, name, 0);
    if (r == -2)
        return 3;
    return r < 0 ? refused(form, path) : 0;
}

static int creates(const char* folder, int count, const char* ending)
{
    char path[4096];
    struct timespec a, b;
    clock_gettime(CLOCK_MONOTONIC, &a);
    for (int i = 0; i < count; ++i) {
        snprintf(path, sizeof path, "%s/f%d%s", folder, i, ending);
        int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0 || write(fd, "x", 1) != 1 || close(fd) != 0 || unlink(path) != 0)
            return refused("create", path);
    }
    clock_gettime(CLOCK_MONOTONIC, &b);
    printf("%lld\n", (long long)(b.tv_sec - a.tv_sec) * 1000000000LL + (b.tv_nsec - a.tv_nsec));
    return 0;
}

int main(int argc, char** argv)
{
    if (argc < 3) {
        fprintf(stderr, "probe: what to do?\n");
        return 2;
    }
    const char* op = argv[1];
    const char* path = argv[2];
    if (strcmp(op, "read") == 0) {
        FILE* f = fopen(path, "r");
        if (!f)
            return refused("read", path);
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0)
            fwrite(buf, 1, n, stdout);
        if (ferror(f))
            return refused("read", path);
        fclose(f);
        return 0;
    }
    if (strcmp(op, "list") == 0) {
        DIR* d = opendir(path);
        if (!d)
            return refused("list", path);
        struct dirent* e;
        while ((e = readdir(d)))
            printf("%s\n", e->d_name);
        closedir(d);
        return 0;
    }
    if (strcmp(op, "write") == 0 && argc == 4)
        return writeFile(path, argv[3]);
    if (strcmp(op, "replace") == 0 && argc == 4) {
        char tmp[4096];
        snprintf(tmp, sizeof tmp, "%s.tmp", path);
        if (writeFile(tmp, argv[3]) != 0)
            return 1;
        return rename(tmp, path) == 0 ? 0 : refused("rename", tmp);
    }
    if (strcmp(op, "mkdir") == 0)
        return mkdir(path, 0755) == 0 ? 0 : refused("mkdir", path);
    if (strcmp(op, "rename") == 0 && argc == 4)
        return rename(path, argv[3]) == 0 ? 0 : refused("rename", path);
    if (strcmp(op, "link") == 0 && argc == 4)
        return link(path, argv[3]) == 0 ? 0 : refused("link", path);
    if (strcmp(op, "symlink") == 0 && argc == 4)
        return symlink(path, argv[3]) == 0 ? 0 : refused("symlink", argv[3]);
    if (strcmp(op, "remove") == 0)
        return unlink(path) == 0 ? 0 : refused("remove", path);
    if (strcmp(op, "truncate") == 0)
        return truncate(path, 0) == 0 ? 0 : refused("truncate", path);
    if (strcmp(op, "chmod") == 0)
        return chmod(path, 0777) == 0 ? 0 : refused("chmod", path);
    if (strcmp(op, "reopen") == 0 && argc == 4) {
        int fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return refused("open", path);
        char again[64];
        snprintf(again, sizeof again, "/proc/self/fd/%d", fd);
        int w = open(again, O_WRONLY | O_TRUNC | O_CLOEXEC);
        if (w < 0)
            return refused("reopen", path);
        size_t n = strlen(argv[3]);
        return write(w, argv[3], n) == (ssize_t)n ? 0 : refused("write", path);
    }
    if (strcmp(op, "hold") == 0)
        return hold(path, argc - 3, argv + 3);
    if (strcmp(op, "race") == 0 && argc == 5)
        return race(path, argv[3], atoi(argv[4]));
    if (strcmp(op, "call") == 0 && (argc == 5 || argc == 6))
        return call(path, argv[3], argv[4], argc == 6 ? argv[5] : NULL);
    if (strcmp(op, "creates") == 0 && (argc == 4 || argc == 5))
        return creates(path, atoi(argv[3]), argc == 5 ? argv[4] : ".txt");
    if (strcmp(op, "run") == 0) {
        execv(path, argv + 2);
        return refused("run", path);
    }
    if (strcmp(op, "stay") == 0)
        return stay(path);
    // kill(-1, signal): every process this one may signal.
    if (strcmp(op, "kill-all") == 0)
        return kill(-1, atoi(path)) == 0 ? 0 : refused("kill", path);
    if (strcmp(op, "env") == 0) {
        const char* v = getenv(path);
        if (!v)
            return 1;
        printf("%s\n", v);
        return 0;
    }
    fprintf(stderr, "probe: unknown action %s\n", op);
    return 2;
}
