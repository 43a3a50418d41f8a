/*
 * Calls a process sandboxed when its mount namespace link under /proc reads differently from our
 * own; if either link cannot be read, the answer is false.
 */
#include "platform/ProcessSandbox.h"

#include <string>
#include <unistd.h>

namespace platform {

namespace {
std::string mountNamespace(const std::string& pid)
{
    char buf[128];
    const std::string path = "/proc/" + pid + "/ns/mnt";
    // readlink adds no terminating NUL, so the length comes from its result.
    const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}
} // namespace

bool processIsSandboxed(pid_t pid)
{
    if (pid <= 0)
        return false;
    const std::string theirs = mountNamespace(std::to_string(pid));
    const std::string ours = mountNamespace("self");
    return !theirs.empty() && !ours.empty() && theirs != ours;
}

} // namespace platform
