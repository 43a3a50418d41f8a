#pragma once
// Runs a program to its end while its standard output is copied into a log
// file as it comes and, with a callback, split into lines. The run ends when
// the child itself ends (on its pidfd), even when a descendant (a Wine
// server) keeps the pipe open; what is in the pipe by then is copied. There
// is no time limit. The pipe is read on the calling thread's event loop.

#include "platform/ChildProcess.h"

#include <QCoroTask>
#include <QString>

#include <functional>

namespace platform {

// One line of output, without its line break (LF, CR LF, and the Unicode
// breaks at either end trimmed); invalid UTF-8 repaired. The last bytes
// without a line feed come as a line at the end.
using LineCallback = std::function<void(const QString& line)>;

struct LineRun {
    // The first step that failed; the run goes on after a failed read or
    // write of the output (the child is never left blocked on a full pipe).
    enum class Failure {
        none,
        pipe,         // no pipe: the program was not started
        nonBlocking,  // the pipe could not be made non-blocking: not started
        readOutput,   // reading the child's output
        writeLog,     // writing the log
        closeLog,     // closing the log
    };

    bool started = false;
    int launchError = 0;  // errno of a failed start
    int status = 127;     // exit status, or the number of the ending signal
    Failure failure = Failure::none;
    int failureError = 0;  // its errno
};

// Bytes kept without a line feed before they are dropped from the lines
// (they are in the log all the same).
inline constexpr qsizetype kPendingLineLimit = 65536;
inline constexpr qsizetype kOutputReadSize = 8192;

// Starts options.program with its standard output on a pipe (options.stdoutFd
// is replaced; standard input and error are as given) and copies the output
// into logFd, which the run takes over and closes at its end.
QCoro::Task<LineRun> runCopyingLines(SpawnOptions options, int logFd, LineCallback onLine = {});

} // namespace platform
