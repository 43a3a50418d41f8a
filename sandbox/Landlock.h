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

// The kernel's Landlock ABI version; 0 when it has none (not built in, or
// not among the active security modules).
int abi();

// Confines the calling process and everything it starts to the rules: every
// file-system right of this ABI is handled, so whatever the rules do not
// grant is refused; with ABI 6 or later the process also cannot reach
// abstract UNIX sockets made outside (a session bus). Paths that do not
// exist are skipped. Returns an error text, empty on success.
std::string restrictSelf(const std::vector<PathRule>& rules);

} // namespace sandbox::landlock
