#pragma once
// Small helpers shared by every test: where the build is, running a program
// to its end, reading and writing files.

#include "tests/kit/SafetyNet.h"

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>
#include <QProcessEnvironment>

#include <functional>

namespace kit {

// The build folder (CORVELLE_BUILD_DIR, set by ctest; the compile-time
// build folder otherwise).
QString buildDir();
// The launcher bundle the build produced.
QString bundleDir();

struct RunResult {
    int exitCode = -1;
    bool crashed = false;
    bool timedOut = false;
    QByteArray out;
    QByteArray err;
};

// Runs a program to its end (or kills it after timeoutMs) and captures both
// outputs. stdin is the null device.
RunResult run(const QString& program, const QStringList& args,
              const QProcessEnvironment& env = QProcessEnvironment::systemEnvironment(),
              int timeoutMs = safetyNetMs, const QString& workingDir = QString());

// Checks cond every 10 ms until it holds or timeoutMs has passed; returns
// whether it held (checked once more at the end). No event loop runs.
bool waitUntil(const std::function<bool()>& cond, int timeoutMs);

// Waits (at most a minute) until every sandbox session started with this
// runtime folder (XDG_RUNTIME_DIR) has ended: a session's keeper stays a
// moment after the session's last process, then takes its folder away. A
// test's folder that holds the runtime folder goes after that, so the two
// never remove the same files at once.
bool waitForSandboxSessions(const QString& runtimeDir);

QByteArray readFile(const QString& path);
bool writeFile(const QString& path, const QByteArray& data, bool executable = false);
// A record of JSON lines (the stand-ins' call logs): one object per
// non-blank line, oldest first; nothing when the file is missing.
QList<QJsonObject> readJsonLines(const QString& path);

// Whether the task (a process, or a thread by its id) waits in poll(2) or
// ppoll(2) for room to write to its descriptor fd and nothing else: its
// system call as /proc shows it, the pollfd read from its memory. An event
// to wait for (kit::waitUntil) where a writer must be seen blocked.
bool waitsToWrite(qint64 task, int fd);

} // namespace kit
