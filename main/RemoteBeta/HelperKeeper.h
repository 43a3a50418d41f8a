#pragma once
// Starts the Remote Play helper (and its screen-access probe) under the
// bundle's reaper, so that nothing it starts outlives it or the launcher:
// the reaper runs it in a PID namespace of its own whose first process ends
// with the helper, with the reaper or with the launcher, and the kernel then
// ends every process left there (reaper/main.cpp). The launcher talks to the
// reaper: SIGTERM and SIGUSR1 go on to the helper, SIGHUP ends the helper's
// whole tree at once, and the reaper ends with the helper's own status.

#include "platform/ChildProcess.h"

#include <QCoroTask>
#include <QString>

#include <memory>

namespace helperkeeper {

struct Kept {
    // The reaper (or the program itself where the build has no reaper);
    // none when the program could not be started.
    std::shared_ptr<platform::ChildProcess> process;
    // The program's process id as the launcher sees it; 0 when unknown.
    qint64 programPid = 0;
    bool underReaper = false;
    // The program could be started.
    bool started() const { return process && process->started(); }
};

// The reaper beside the launcher in the bundle; empty when there is none.
QString reaperPath();

// Starts options.program with options' arguments, streams, folder and
// environment, in a session of its own, under the reaper with SIGKILL as
// the reaper's parent-death signal. Answers once the reaper says whether
// the program could be started (in practice a few milliseconds, at most
// startLimitMs), awaited on the report's descriptor: the calling thread's
// event loop goes on meanwhile, so the caller checks its state again after
// the await. Without a reaper the program is started directly with SIGKILL
// as its parent-death signal, and the answer is there at once.
QCoro::Task<Kept> start(platform::SpawnOptions options);

// Ends the program and everything it started now.
void endAll(const Kept& kept);
void endAll(const std::shared_ptr<platform::ChildProcess>& process, bool underReaper, qint64 programPid);

constexpr int startLimitMs = 1000;

} // namespace helperkeeper
