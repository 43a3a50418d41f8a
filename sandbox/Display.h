#pragma once
// The X display of the sandbox.
//
// The command never reaches the X server itself. Inside the sandbox it finds
// a display socket of its own, /tmp/.X11-unix/X<M> in the sandbox's private
// /tmp, under a display number M that no X server of this machine uses; a
// proxy, this program run again ("--x11-proxy"), listens there and carries
// each connection to the real server. Two reasons:
//
// - From Landlock ABI 6 the command cannot reach abstract sockets made
//   outside its domain, and X servers listen on the abstract socket
//   @/tmp/.X11-unix/X<N>; libxcb tries that one first and gives up on its
//   EPERM without trying the socket file. An abstract socket that does not
//   exist answers ECONNREFUSED instead, after which libxcb takes the file:
//   hence a display number without an abstract socket. The proxy stands
//   above the command's Landlock layer, in a domain without the abstract
//   socket scope, and reaches the server either way.
// - Every client gets the access of the X SECURITY extension's untrusted
//   clients: no XTEST, no grabs, no events sent to other clients' windows,
//   no reading their contents or their key presses. The proxy replaces
//   whatever authorization a client sends with an untrusted one made for
//   this run ("xauth generate … untrusted"); the command never sees the
//   user's cookie, and a client that sends none cannot get in as trusted
//   where the server lets the user's local programs in without one
//   ("xhost +si:localuser:…", as Debian's X sessions do).
//
// What the untrusted mode leaves open the proxy answers for itself: it reads
// every request (X11Filter.h), turns those that reach past the session's
// own windows (grabbing the server, keeping windows past the connection,
// the pointer and the server's settings) into requests that do nothing,
// lets a selection owned outside the session be read only while a window
// of the session has the focus, and lets a session have at most 64
// connections at once (DisplaySlots.h).
//
// The proxy holds one connection of its own with the authorization, so the
// server keeps it as long as the proxy lives (Wine opens and closes
// connections all the time); it ends when no other process is left in the
// sandbox's mount namespace, and the server drops the authorization a few
// minutes later.

#include <optional>
#include <string>

namespace sandbox::display {

// What the sandbox's display is made of, worked out outside the sandbox.
struct X11 {
    int inside = -1;           // the display number inside the sandbox
    std::string screen;        // ".S" as DISPLAY has it, or empty
    std::string cookie;        // the untrusted MIT-MAGIC-COOKIE-1 (16 bytes)
    std::string abstractName;  // the server's abstract socket, empty when it has none
    std::string socketPath;    // the server's socket file, empty when it has none
};

// The X server of DISPLAY (its value) and an untrusted authorization made
// for this run. Nothing, with the reason, when the display is not one of
// this machine ([unix]:N[.S]), its server has no socket here, or it gives no
// untrusted authorization (no SECURITY extension, no xauth, no answer within
// 30 seconds).
std::optional<X11> prepare(const std::string& display, std::string& why);

// Inside the sandbox, before its Landlock rules: the listening socket of
// display number inside (/tmp/.X11-unix/X<inside>), kept across exec;
// -1 with the error.
int listen(int inside, std::string& error);

// The proxy's own start: "--x11-proxy LISTENER SECRET SERVER NAME TABLE",
// with the listening socket, a pipe holding the cookie, a handle (O_PATH) of
// the server's socket file or -1, its abstract socket's name or "-", and
// the session's table of connections or -1.
int proxy(int argc, char** argv);

} // namespace sandbox::display
