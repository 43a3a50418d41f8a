#pragma once
// The sandbox profile: a small text format of our own, one rule a line.
//
//   # a comment; blank lines are ignored
//   proc                    /proc of the sandbox
//   dev                     a minimal /dev (null, zero, random, urandom, tty...)
//   private PATH            an empty folder of this sandbox alone (a tmpfs), writable
//   read PATH               PATH (a file or a folder) visible, read-only
//   exec PATH               as read, and programs in it may run
//   write PATH              PATH visible and writable
//   device PATH             device nodes at PATH passed through (read, write, ioctl)
//   readonly PATH           PATH lies inside a writable folder and stays read-only:
//                           nothing in it can be created, changed or removed, and
//                           neither it nor the folders between it and the writable
//                           folder can be renamed or removed. Made (empty) when missing.
//   writable-names PATH ENDING...
//                           PATH is a readonly place, and in PATH itself (not in its
//                           folders) files whose names end in one of the ENDINGs
//                           (".txt"; letters and digits after the dot, compared
//                           without regard to case) can still be made, written,
//                           renamed among themselves and removed. Every other name
//                           in PATH stays as it is, and nothing else can be added.
//                           Kept where the kernel has Landlock ABI 2 or later;
//                           elsewhere PATH stays read-only as a whole.
//   wine-server PATH [ALIAS]
//                           the Wine server folder: checked (a real folder of ours,
//                           mode 0700, not a link; made with mode 0700 when missing,
//                           its parent too), writable, and seen at ALIAS as well.
//                           The runs with the same server folder form one session
//                           (Session.h): they share one PID namespace
//   shm                     /dev/shm, writable: an empty folder shared by the runs
//                           of one session, of this run alone without a session
//   display                 the display: X11 (DISPLAY) through a proxy of the
//                           sandbox's own, as an untrusted client (Display.h),
//                           and the Wayland socket (WAYLAND_DISPLAY)
//   sound                   the sound sockets: PulseAudio and PipeWire in
//                           XDG_RUNTIME_DIR, PULSE_SERVER when it names a socket
//
// A "?" after the rule's word (read?, exec?, write?, device?) skips the rule when
// its path does not exist; without it a missing path stops the program.
// Anything a rule does not name is not there: the sandbox's root is an empty
// folder, so the home folder, /usr/bin and the rest of the system stay out.
// Programs may run only from exec folders.
//
// Words are separated by blanks; a word in double quotes may hold blanks
// ("Start Menu"). ${KEY} is replaced by the value of the parameter KEY given
// with -D KEY=value; a rule that names a parameter not given stops the
// program. A rule whose parameter is given empty is left out. Paths must be
// absolute and hold no "." or ".." part. "*" in a path matches any run of
// characters within one part (only as written in the profile, never inside
// a parameter's value): every entry of a folder, hidden ones too, never "."
// or ".."; a trailing "/" keeps folders only. A rule matching nothing is
// left out. A word holding a NUL byte is an error.

#include <map>
#include <string>
#include <vector>

namespace sandbox {

enum class RuleKind { proc, dev, privateDir, read, exec, write, device, readOnly, writableNames, wineServer, display, sound, shm };

struct Rule {
    RuleKind kind;
    bool optional = false;           // "read?": skip when the path is missing
    std::vector<std::string> paths;  // after substitution and globbing
    std::vector<std::string> endings;  // writable-names: ".txt", as written
    int line = 0;
};

struct ProfileError {
    std::string message;
};

// Reads the profile text with the parameters. Throws ProfileError with a
// message naming the line.
std::vector<Rule> parseProfile(const std::string& text, const std::map<std::string, std::string>& params);

} // namespace sandbox
