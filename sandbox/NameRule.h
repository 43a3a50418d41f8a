#pragma once
// The name rule of a read-only folder ("writable-names" in the profile): the
// folder is a read-only mount inside the sandbox, so the kernel refuses every
// change in it, whatever path or call is used; a helper process outside the
// command's reach makes the few changes the rule allows on the command's
// behalf. The command's calls that can make, write, rename or remove a file
// reach the helper through a seccomp filter (user notification). When the
// last part of the call's path has an allowed ending and the folder that
// holds it is a rule's folder, the helper does the call itself, on a handle
// of the folder that was opened outside the sandbox and never leaves the
// helper, and hands back the result (a file handle through the kernel, or
// the call's status). Every other call goes on in the kernel as it stands,
// where the read-only mount decides.
//
// Why letting a call go on is safe: the helper reads the path from the
// command's memory, which another thread may change at any time. A call the
// helper lets go on is looked at again by the kernel alone, with whatever
// path it then finds, and the kernel refuses a change in the folder itself.
// A call the helper makes itself uses its own copy of the path, resolved
// once; the name it checked is the name it uses. So the answer never rests
// on the command's memory staying as it was.
//
// The helper runs this program again ("--supervise"), started between two
// Landlock layers: it holds the first (the profile's rules, and the right to
// run this program), the command holds both. So the helper may read the
// command's memory and descriptors (Landlock lets a process look into those
// of its own domain's descendants), while the command cannot look into the
// helper's (a domain above its own), nor reach its handle of the folder. It
// lives as long as some process uses the filter, and ends by itself after
// the last one. When it is gone, the filtered calls fail (the kernel answers
// ENOSYS): nothing is let through unseen.

#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace sandbox::names {

// The Landlock ABI from which the rule is kept: Landlock bars the command
// from the helper, and a kernel with ABI 2 (5.19) has every seccomp feature
// the helper uses. Below it the folder stays read-only as a whole.
constexpr int kMinimumAbi = 2;

// A folder of the rule as handed to the sandbox: a handle opened outside it
// (O_PATH, on the writable folder), and its endings joined by "/".
struct Handle {
    int fd = -1;
    std::string endings;
};

// Whether the name ends in one of the endings, without regard to case.
bool nameAllowed(std::string_view name, const std::vector<std::string>& endings);
std::vector<std::string> splitEndings(const std::string& joined);

// Inside the sandbox, before the command runs, in this order:
//
// 1. With the first Landlock layer in force: starts the helper (the program
//    at self, run again) as a process nobody waits for, with the handles.
//    Returns the socket to it, or -1 with an error text.
int startHelper(const char* self, const std::vector<Handle>& handles, std::string& error);
// 2. With the command's layer in force: puts the filter in force on this
//    process (and so on the command), gives its listener to the helper and
//    waits for the helper's word that it serves. Closes the socket. Returns
//    an error text, empty on success.
std::string handOver(int socket);

// The helper's own start ("--supervise SOCKET FD ENDINGS [FD ENDINGS]...").
// Returns when no process uses the filter any more.
int supervise(int argc, char** argv);

} // namespace sandbox::names
