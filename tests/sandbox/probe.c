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
 *   probe run PROGRAM [ARG]... start the program (exec)
 *   probe stay FOLDER          write FOLDER/started (its pid), wait until
 *                              FOLDER/stop exists, write FOLDER/done
 *   probe env NAME             print the variable
 */
#include <errno.h>
#include <fcntl.h>
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/inotify.h>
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

static int stay(const char* folder)
{
    char path[4096], pid[32];
    int watch = inotify_init1(IN_CLOEXEC);
    if (watch < 0 || inotify_add_watch(watch, folder, IN_CREATE | IN_MOVED_TO) < 0)
        return refused("watch", folder);
    snprintf(path, sizeof path, "%s/started", folder);
    snprintf(pid, sizeof pid, "%d", (int)getpid());
    if (writeFile(path, pid) != 0)
        return 1;
    char events[4096];
    while (!exists(folder, "stop")) {
        if (read(watch, events, sizeof events) < 0 && errno != EINTR)
            return refused("watch", folder);
    }
    snprintf(path, sizeof path, "%s/done", folder);
    return writeFile(path, pid);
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
    if (strcmp(op, "run") == 0) {
        execv(path, argv + 2);
        return refused("run", path);
    }
    if (strcmp(op, "stay") == 0)
        return stay(path);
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
