#pragma once
// A child process that belongs to whoever started it and is never ended on
// our behalf: it may outlive the object and the launcher itself (the game,
// Wine and the install scripts must). Nothing here ever waits with a default
// time-out. Started with posix_spawn, followed through a pidfd.

#include <QObject>
#include <QString>
#include <QStringList>
#include <QSocketNotifier>
#include <QCoroTask>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>
#include <sys/types.h>

namespace platform {

// Descriptor choices for the child's standard streams.
constexpr int kNullDevice = -1;   // /dev/null
constexpr int kInherit = -2;      // the caller's own stream

using Environment = std::map<QString, QString>;

// The calling process's environment as a map.
Environment currentEnvironment();

struct SpawnOptions {
    QString program;
    QStringList arguments;
    // Without a value the child inherits our environment; with one it gets
    // exactly these variables.
    std::optional<Environment> environment;
    int stdinFd = kNullDevice;
    int stdoutFd = kNullDevice;
    int stderrFd = kNullDevice;
    // Start in a session of its own, so that terminal signals aimed at the
    // launcher (Ctrl-C) do not reach it.
    bool newSession = false;
    QString workingDirectory;
    // The signal the child gets when the launcher dies (0: none), so that a
    // child that must not outlive us (a streaming helper) goes with it, also
    // after a kill -9. Set in the child between fork and exec (prctl); a
    // launcher that died before that point makes the child end at once.
    int parentDeathSignal = 0;
    // The child inherits no descriptor but its three standard streams (and
    // those below).
    bool closeOtherDescriptors = false;
    // Descriptors (above 2) the child gets as 3, 4, ... in this order;
    // supported with a parent-death signal only.
    std::vector<int> passDescriptors;
};

class ChildProcess : public QObject {
    Q_OBJECT
public:
    // Starts the program. Never fails loudly: when it cannot be started the
    // returned process has started() false and errorNumber() set, and it
    // counts as finished with status 127.
    static std::shared_ptr<ChildProcess> start(const SpawnOptions& options);

    ~ChildProcess() override;

    bool started() const { return m_pid > 0; }
    int errorNumber() const { return m_error; }
    QString errorString() const;
    pid_t pid() const { return m_pid; }
    const QString& program() const { return m_program; }

    // Reaps the child if it has ended; true while it has not.
    bool isRunning();
    bool hasExited();
    // The exit code, or the signal number when a signal ended it.
    int exitStatus() const;
    bool endedBySignal() const;

    // Blocks the calling thread until the child has ended. For worker threads.
    int waitBlocking();
    // Suspends the calling coroutine until the child has ended. The calling
    // thread needs an event loop.
    QCoro::Task<int> wait();

    bool sendSignal(int signo);

Q_SIGNALS:
    void finished(int status);

private:
    ChildProcess() = default;
    bool reap(bool block);
    void watch();

    QString m_program;
    pid_t m_pid = -1;
    int m_pidfd = -1;
    int m_error = 0;
    mutable std::mutex m_mutex;
    bool m_exited = false;
    int m_status = 127;
    bool m_signalled = false;
    std::unique_ptr<QSocketNotifier> m_notifier;
};

} // namespace platform
