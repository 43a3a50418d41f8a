#pragma once
// Landlock, the kernel's path rules for unprivileged processes: what the
// command inside the sandbox may read, write and run, by folder.

#include <cstdint>
#include <string>
#include <vector>

namespace sandbox::landlock {

enum Access : uint32_t {
    readAccess = 1,     // read files, list folders
    writeAccess = 2,    // and create, change, rename, remove (no device nodes)
    execAccess = 4,     // run programs
    deviceAccess = 8,   // read and write device nodes, their ioctls
};

struct PathRule {
    uint32_t access;
    std::string path;
};

// The kernel's Landlock ABI version; 0 when it cannot be had (not built in,
// not among the active security modules, or refused to this process, as a
// container's seccomp filter does).
int abi();

// Why abi() is 0, in words for --check: "no Landlock on this kernel",
// "Landlock is off on this kernel" (built in, not active), or "Landlock
// refused (e.g. by seccomp)" (the kernel has it, the call is refused to
// this process). Empty when Landlock can be had.
std::string absence();

// Confines the calling process and everything it starts to the rules: every
// file-system right of this ABI is handled, so whatever the rules do not
// grant is refused; with ABI 6 or later, when scoped, the process also
// cannot reach abstract UNIX sockets made outside (a session bus, an X
// server). Paths that do not exist are skipped. Returns an error text,
// empty on success.
std::string restrictSelf(const std::vector<PathRule>& rules, bool scoped = true);

} // namespace sandbox::landlock
