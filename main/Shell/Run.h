#pragma once
// Running programs: starting one and leaving it to run (spawn), and running
// one to its end for its output (run, on runToEnd). Output goes to a file,
// never to a pipe the launcher must keep reading.

#include "platform/ChildProcess.h"

#include <QCoroTask>
#include <QString>
#include <QStringList>

#include <map>
#include <memory>

namespace Shell {

using Env = std::map<QString, QString>;
using Task = std::shared_ptr<platform::ChildProcess>;

// Starts a program and returns at once. Output goes to the log file
// (appended) or to the null device; stdin is the null device. A program that
// cannot start gives a task that never ran.
Task spawn(const QString& path, const QStringList& args, const Env& env = {}, const QString& log = {},
           bool clean = false);

// Runs a program to its end and returns its output (stdout and stderr),
// filtered by cleanOutput. Empty when it cannot start or the output is not
// UTF-8.
QCoro::Task<QString> run(const QString& path, const QStringList& args, const Env& env = {}, bool clean = false);

// How a program ran to its end.
struct Finished {
    bool started = false;
    int status = 127;  // exit status, or the number of the ending signal
    QString output;    // as run() returns it
};
// The one way the launcher runs a program to its end: the output goes to a
// private temporary file ("mtgo-<UUID>.log", its name removed as soon as it
// is open, so that nothing is left even when the launcher ends first), and the
// calling coroutine waits for the child's end on its pidfd, in the calling
// thread's event loop; no thread is held. The run ends when the child ends,
// even when a descendant keeps the output open. The caller is always
// resumed later from the event loop, never before the call returns. The
// child starts in workingDirectory when one is given, else in ours.
QCoro::Task<Finished> runToEnd(const QString& path, const QStringList& args, const Env& env = {}, bool clean = false,
                               QString workingDirectory = {});

// The filter of run(): empty lines, lines holding "mvk-" and lines
// beginning with a tab removed; the rest joined with line feeds.
QString cleanOutput(const QString& text);

} // namespace Shell
