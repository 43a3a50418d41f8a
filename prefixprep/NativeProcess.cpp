/*
 * Opens the session log, starts the child with it as standard error and has
 * platform::runCopyingLines copy standard output to the same descriptor. The runner reports its
 * outcome as a LineRun value, which runForStatus turns into either an exception or the exit
 * status. run builds on that and also treats a non-zero status as an error.
 */
#include "prefixprep/NativeProcess.h"
#include "platform/LineRunner.h"
#include "prefixprep/Errors.h"
#include "prefixprep/Files.h"

#include <cerrno>
#include <fcntl.h>

namespace prefixprep::NativeProcess {

namespace {

// The runner's first failure in the tool's words.
SystemError outputError(const platform::LineRun& run)
{
    using Failure = platform::LineRun::Failure;
    const int e = run.failureError;
    switch (run.failure) {
    case Failure::pipe: return SystemError::fromErrno(e, QStringLiteral("Could not create a pipe for the child's output"));
    case Failure::nonBlocking: return SystemError::fromErrno(e, QStringLiteral("Could not make the child's output non-blocking"));
    case Failure::readOutput: return SystemError::fromErrno(e, QStringLiteral("Could not read the child's output"));
    case Failure::writeLog: return SystemError::fromErrno(e, QStringLiteral("Could not write the session log"));
    case Failure::closeLog: return SystemError::fromErrno(e, QStringLiteral("Could not close the session log"));
    // Callers come here only with a real failure; this case leads to the empty error below, which
    // keeps every path returning a value.
    case Failure::none: break;
    }
    return SystemError(QString());
}

} // namespace

QCoro::Task<int> runForStatus(const QString& program, const QStringList& arguments,
                              const std::optional<platform::Environment>& environment, const QString& log,
                              LineCallback onOutput)
{
    int logFd;
    // A signal can interrupt open before it has done anything, so EINTR simply means trying again.
    do {
        // With O_APPEND each write lands at the current end, so the child's errors and the copied
        // output do not overwrite each other. The mode 0600 matters only when the file is created.
        logFd = ::open(log.toLocal8Bit().constData(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    } while (logFd < 0 && errno == EINTR);
    if (logFd < 0)
        throw SystemError::fromErrno(errno ? errno : EIO, QStringLiteral("Could not open the session log"), log);

    platform::SpawnOptions options;
    options.program = program;
    options.arguments = arguments;
    options.environment = environment;
    options.stdinFd = platform::kNullDevice;
    options.stderrFd = logFd;
    // The runner takes over logFd: nothing here closes it, and a failing close comes back as
    // Failure::closeLog.
    const platform::LineRun run = co_await platform::runCopyingLines(options, logFd, std::move(onOutput));
    using Failure = platform::LineRun::Failure;
    // Set-up failures are judged before run.started, so they keep their own wording and are not
    // reported as a failed launch.
    if (run.failure == Failure::pipe || run.failure == Failure::nonBlocking)
        throw outputError(run);
    if (!run.started)
        throw SystemError::fromErrno(run.launchError, QStringLiteral("Could not launch"), program);
    // Trouble with the output or the log outranks the exit status: even a child that ended with 0
    // counts as failed when its log is incomplete.
    if (run.failure != Failure::none)
        throw outputError(run);
    co_return run.status;
}

QCoro::Task<> run(const QString& program, const QStringList& arguments,
                  const std::optional<platform::Environment>& environment, const QString& log,
                  LineCallback onOutput)
{
    const int status = co_await runForStatus(program, arguments, environment, log, std::move(onOutput));
    if (status != 0)
        throw exitStatusError(program, status);
}

} // namespace prefixprep::NativeProcess

namespace prefixprep {

// Only the last path component is named: "/opt/bin/wine" with status 53 gives "wine exited with
// status 53."
ApplicationError exitStatusError(const QString& program, int status)
{
    return ApplicationError(QStringLiteral("%1 exited with status %2. See the session log.")
                                .arg(files::lastComponent(program))
                                .arg(status));
}

} // namespace prefixprep

