#pragma once
// The one way the tool runs a program: standard input from the null device,
// standard error appended to the session log, standard output copied into
// the log and, with a callback, split into lines (platform::runCopyingLines).
// The run ends when the child itself ends, even when a descendant (a Wine
// server) keeps the pipe open; there is no time limit.

#include "platform/ChildProcess.h"
#include "platform/LineRunner.h"
#include "prefixprep/Errors.h"

#include <QCoroTask>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace prefixprep::NativeProcess {

using platform::LineCallback;

// Runs the program to its end. Throws SystemError when the log cannot be
// opened, the pipe cannot be set up, the program cannot be launched, or the
// log cannot be written or closed; ApplicationError "<name> exited with
// status N. See the session log." for a status other than 0. Without an
// environment the child inherits the tool's own.
QCoro::Task<> run(const QString& program, const QStringList& arguments,
                  const std::optional<platform::Environment>& environment, const QString& log,
                  LineCallback onOutput = {});

// Like run, but hands back the exit status instead of judging it.
QCoro::Task<int> runForStatus(const QString& program, const QStringList& arguments,
                              const std::optional<platform::Environment>& environment, const QString& log,
                              LineCallback onOutput = {});

} // namespace prefixprep::NativeProcess

namespace prefixprep {
// "<program's name> exited with status N. See the session log."
ApplicationError exitStatusError(const QString& program, int status);
} // namespace prefixprep
