/* A Windows stand-in for the link helper LinkDoor.exe (whose C# source needs
 * the .NET Framework, which Debian's Wine has not), for tests that run the
 * self-test's Windows commands through real Wine. It keeps the helper's
 * contract: an address it hands on (http or https, ASCII without blanks,
 * control characters, backticks or double quotes, no user name before the
 * host, at most 2000 characters, the only argument) goes, as the file's
 * whole text, into a new ".url" file in the folder "links" beside the
 * program, written under a ".tmp" name first; anything else is dropped.
 * Exit status 0 dropped into the folder, 1 refused, 2 no folder or no file.
 * Built with mingw-w64. */

#include <stdio.h>
#include <string.h>
#include <windows.h>

static int acceptable(const char* text)
{
    size_t n = strlen(text), colon, start, end, i;
    if (n == 0 || n > 2000)
        return 0;
    for (i = 0; i < n; ++i) {
        unsigned char c = (unsigned char)text[i];
        if (c <= ' ' || c > '~' || c == '`' || c == '"')
            return 0;
    }
    colon = strcspn(text, ":");
    if (colon == 0 || colon == n)
        return 0;
    if (!(colon == 4 && _strnicmp(text, "http", 4) == 0) && !(colon == 5 && _strnicmp(text, "https", 5) == 0))
        return 0;
    start = colon + 1;
    while (start < n && (text[start] == '/' || text[start] == '\\'))
        ++start;
    for (end = start; end < n && !strchr("/\\?#", text[end]); ++end)
        if (text[end] == '@')
            return 0;
    return 1;
}

int main(int argc, char** argv)
{
    char folder[MAX_PATH], staging[MAX_PATH + 64], target[MAX_PATH + 64];
    char* slash;
    HANDLE file;
    DWORD written = 0;
    FILETIME now;
    ULARGE_INTEGER ticks;

    if (argc != 2 || !acceptable(argv[1])) {
        fputs("LinkDoor: dropped (not a plain web address)\n", stderr);
        return 1;
    }
    if (!GetModuleFileNameA(NULL, folder, sizeof folder) || !(slash = strrchr(folder, '\\')))
        return 2;
    strcpy(slash + 1, "links");
    if (GetFileAttributesA(folder) == INVALID_FILE_ATTRIBUTES) {
        fputs("LinkDoor: the links folder is missing or not writable\n", stderr);
        return 2;
    }
    GetSystemTimeAsFileTime(&now);
    ticks.LowPart = now.dwLowDateTime;
    ticks.HighPart = now.dwHighDateTime;
    snprintf(staging, sizeof staging, "%s\\%019llu-%08lx.tmp", folder, (unsigned long long)ticks.QuadPart + 504911232000000000ULL,
             (unsigned long)GetCurrentProcessId());
    strcpy(target, staging);
    strcpy(target + strlen(target) - 4, ".url");
    file = CreateFileA(staging, GENERIC_WRITE, 0, NULL, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE) {
        fputs("LinkDoor: the links folder is missing or not writable\n", stderr);
        return 2;
    }
    if (!WriteFile(file, argv[1], (DWORD)strlen(argv[1]), &written, NULL) || written != strlen(argv[1]) || !FlushFileBuffers(file)) {
        CloseHandle(file);
        DeleteFileA(staging);
        return 2;
    }
    CloseHandle(file);
    if (!MoveFileA(staging, target)) {
        DeleteFileA(staging);
        return 2;
    }
    return 0;
}
