#pragma once
// The sandbox session: the runs with the same Wine server folder share one
// PID namespace and one /dev/shm (SessionPlace.h says where they are kept).
//
// In one PID namespace the Wine server reaches every Wine process of the
// session, and none of them sees, signals or traces a process outside it:
// kill(-1, ...) ends the session's own processes at most, /proc lists the
// session alone. The namespace is held by its first process, the keeper
// (this program again, "--keeper FOLDER", in a bubblewrap sandbox of its
// own that holds nothing but the system's libraries and the session's
// folder). The keeper is the namespace's init: nothing inside can signal or
// trace it. It ends, and the namespace with it, when it has been alone in
// the namespace for a moment, and then removes the session's folder (the
// /dev/shm files among it).
//
// A run joins under the session's lock, held until its process stands in
// the namespace, so the keeper never ends between a run's choice and its
// start.

#include <optional>
#include <string>
#include <vector>

namespace sandbox::session {

struct Joined {
    std::vector<std::string> args;   // bubblewrap's: --pidns FD, and --userns FD where needed
    std::string shm;                 // the session's /dev/shm folder
    int lock = -1;                   // the session's lock, held
};

// Joins the session of serverFolder, starting its keeper where none runs.
// keeperSandbox: bubblewrap's mount arguments of the keeper's sandbox (the
// system's libraries). On failure none, and error says why.
std::optional<Joined> join(const std::string& serverFolder, const std::vector<std::string>& keeperSandbox, const std::string& self,
                           std::string& error);

// The keeper: "--keeper FOLDER".
int keeper(int argc, char** argv);

} // namespace sandbox::session
