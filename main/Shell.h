#pragma once
// The launcher's only way of running other programs, and its only writer of
// the launcher log.

#include "platform/ChildProcess.h"

#include <QCoroTask>
#include <QString>
#include <QStringList>

#include <map>
#include <memory>
#include <optional>
#include <sys/types.h>

namespace Shell {

using Env = std::map<QString, QString>;
using Task = std::shared_ptr<platform::ChildProcess>;

struct WineCommand {
    QString exe;
    QStringList args;
    Env env;
    bool clean = false;
};

// Starts a program and returns at once. Output goes to the log file
// (appended) or to the null device; stdin is the null device. A program that
// cannot start gives a task that never ran.
Task spawn(const QString& path, const QStringList& args, const Env& env = {}, const QString& log = {},
           bool clean = false);
// Runs a program to its end on a worker thread and returns its output
// (stdout and stderr), with empty lines, lines holding "mvk-" and lines
// beginning with a tab removed. Empty when it cannot start or the output is
// not UTF-8.
QCoro::Task<QString> run(const QString& path, const QStringList& args, const Env& env = {}, bool clean = false);

Env wineEnv();
WineCommand wineCommand(const QStringList& args);
WineCommand wineCommand(const QStringList& args, const Env& env);
QCoro::Task<QString> wine(const QStringList& args);
Task spawnWine(const QStringList& args);
Task spawnWine(const QStringList& args, const Env& env, const QString& log = {});
QCoro::Task<> stopWineSession();

bool isRunning(const QString& pattern);
std::optional<pid_t> pid(const QString& pattern);
std::optional<double> residentGB(pid_t pid);
void pkill(const QString& pattern);

// Runs a program with administrator rights through pkexec (the system asks
// for the password): the program's path and its arguments as a vector, never
// through a shell. False when it could not start, was refused or failed
// (any exit status but 0).
QCoro::Task<bool> runAdmin(const QStringList& command);
// The same for a fixed command line: its words are split at blanks, with no
// quoting, expansion or other shell meaning.
QCoro::Task<bool> runAdmin(const QString& command);

QStringList tail(const QString& path, int lines);
bool hasRosetta();

// Appends one dated line to "launcher.log"; never fails towards the caller.
void log(const QString& message);

// The filter of run(): exposed for tests.
QString cleanOutput(const QString& text);

} // namespace Shell
