#pragma once
// Where sandbox-exec keeps what the runs of one sandbox session share, and
// how the session's keeper is written down there. The runs of one session
// are the runs with the same Wine server folder (the profile's wine-server
// rule): they share one PID namespace, whose first process (the keeper,
// this program again) holds it, and one /dev/shm.
//
//   <state>/session-<hash of the server folder>/keeper   "PID STARTTIME\n"
//   <state>/session-<hash of the server folder>/lock     taken while a run joins
//   <state>/session-<hash of the server folder>/shm/     the session's /dev/shm
//   <state>/session-<hash of the server folder>/display  the session's X connections
//                                                        (DisplaySlots.h)
//
// <state> is $XDG_RUNTIME_DIR/sandbox-exec, else /tmp/sandbox-exec-<uid>: a
// real folder of the user's, mode 0700, never seen inside a sandbox. PID is
// the keeper as the world outside sees it, STARTTIME its start time (field
// 22 of /proc/PID/stat), so a reused process id never counts as the keeper.
// Header only: the launcher reads the same place to find a session's
// processes.

#include <cstdint>
#include <cstdio>
#include <string>
#include <sys/types.h>

namespace sandbox::session {

inline std::string stateFolder(const char* runtimeDir, uid_t uid)
{
    if (runtimeDir && runtimeDir[0] == '/')
        return std::string(runtimeDir) + "/sandbox-exec";
    return "/tmp/sandbox-exec-" + std::to_string(uid);
}

// FNV-1a over the server folder's path, as 16 hexadecimal digits.
inline std::string folderName(const std::string& serverFolder)
{
    uint64_t h = 14695981039346656037ULL;
    for (const char c : serverFolder) {
        h ^= static_cast<unsigned char>(c);
        h *= 1099511628211ULL;
    }
    char buf[32];
    std::snprintf(buf, sizeof buf, "session-%016llx", static_cast<unsigned long long>(h));
    return buf;
}

inline std::string folder(const char* runtimeDir, uid_t uid, const std::string& serverFolder)
{
    return stateFolder(runtimeDir, uid) + "/" + folderName(serverFolder);
}

constexpr char kKeeperFile[] = "keeper";

} // namespace sandbox::session
