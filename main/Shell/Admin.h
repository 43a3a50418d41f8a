#pragma once
// Running a program with administrator rights.

#include <QCoroTask>
#include <QString>
#include <QStringList>

namespace Shell {

// Runs a program with administrator rights through pkexec (the system asks
// for the password): the program's path and its arguments as a vector, never
// through a shell. False when it could not start, was refused or failed
// (any exit status but 0).
QCoro::Task<bool> runAdmin(const QStringList& command);
// The same for a fixed command line: its words are split at blanks, with no
// quoting, expansion or other shell meaning.
QCoro::Task<bool> runAdmin(const QString& command);

} // namespace Shell
