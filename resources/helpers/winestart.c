// winestart: the "wine" of a runtime folder made from the system's own Wine
// when the system's Wine program is not named "wine" (Debian's is
// /usr/lib/wine/wine64, behind a shell script /usr/bin/wine). It ships in the
// bundle's payload folder; install.sh copies it into the runtime's bin folder
// as "wine", beside the links "wine64" (the system's Wine program) and
// "wineserver" (the system's server program itself, not a script).
//
// A link named "wine" would not do: Wine finds its loader again by the name
// it was started under, in its own program folder, so the program must be
// started as ".../wine64". And a shell script would not do either: a
// protected session's sandbox has no shell and no /usr/bin.
//
// So this program runs the "wine64" beside it, with that path as its name
// (argv[0]) and the same arguments, and with WINESERVER naming the
// "wineserver" beside it, so that Wine starts the server program itself
// rather than the system's script. Nothing else is changed. Exit status 126
// when the program cannot be run.

#define _GNU_SOURCE
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char** argv)
{
    (void)argc;
    char folder[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", folder, sizeof folder - 1);
    if (n <= 0) {
        perror("wine: /proc/self/exe");
        return 126;
    }
    folder[n] = '\0';
    char* slash = strrchr(folder, '/');
    if (!slash) {
        fprintf(stderr, "wine: cannot tell its own folder\n");
        return 126;
    }
    *slash = '\0';
    char loader[PATH_MAX];
    char server[PATH_MAX];
    if (snprintf(loader, sizeof loader, "%s/wine64", folder) >= (int)sizeof loader ||
        snprintf(server, sizeof server, "%s/wineserver", folder) >= (int)sizeof server) {
        fprintf(stderr, "wine: the runtime's path is too long\n");
        return 126;
    }
    if (setenv("WINESERVER", server, 1) != 0) {
        perror("wine: WINESERVER");
        return 126;
    }
    argv[0] = loader;
    execv(loader, argv);
    fprintf(stderr, "wine: cannot run %s: %s\n", loader, strerror(errno));
    return 126;
}
