#pragma once
// Whether a process runs inside one of our sandboxes.

#include <sys/types.h>

namespace platform {

// The sandbox runs its programs in a mount namespace of their own: true
// when the process's mount namespace differs from ours. False when either
// cannot be read (a process that is gone, or not ours to look at).
bool processIsSandboxed(pid_t pid);

} // namespace platform
