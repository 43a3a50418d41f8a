#pragma once
// The command-line test and diagnostic modes, and how a flag and its
// argument are found in the argument list.

#include <QString>
#include <QStringList>
#include <QCoroTask>

#include <functional>
#include <optional>

namespace Modes {

// The flag is one whole item of the list.
bool has(const QStringList& args, const QString& flag);
// The item after the flag's first occurrence, as an absolute path (relative
// to the working folder); none when the flag is absent or the last item.
std::optional<QString> argumentOf(const QStringList& args, const QString& flag);

// "--memory-report": the pressure line and one line per large application.
void memoryReport();
// "--analytics-test": one event and an upload, then "analytics flushed";
// calls done(0) at the end.
QCoro::Task<> analyticsTest(std::function<void(int)> done);
// "--update-now": a forced update check, the "update: " line and, unless
// "--check-only", the installation of a release on offer. Keeps logging the
// updater's state every 2 seconds for the life of the process.
QCoro::Task<> updateNow(QStringList args);

// Writes one line to standard output and flushes it.
void print(const QString& line);

} // namespace Modes
