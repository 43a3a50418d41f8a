/*
 * Starts small real programs through ChildProcess::start and checks what the parent learns of
 * them: exit status, ending signal, start error, session and inherited descriptors. Each test
 * fills a SpawnOptions, starts the child and then waits on the returned handle. Where output
 * matters, the child writes into a pipe whose write end the test closes right after the start, so
 * that reading it can come to an end.
 */
#include "platform/ChildProcess.h"
#include "tests/kit/Coro.h"

#include <QCoreApplication>
#include <QCoroTask>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

using platform::ChildProcess;
using platform::SpawnOptions;

namespace {

// Collects everything up to end of file, which a pipe reports only once no process holds its write
// end; with one still open, this blocks.
QByteArray readFd(int fd)
{
    QByteArray all;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0)
        all.append(buf, static_cast<int>(n));
    return all;
}

} // namespace

TEST(ChildProcess, ExitStatusAndEnvironmentAreExact)
{
    int fds[2];
    // Close-on-exec keeps both raw pipe ends out of the child, so it holds the pipe only as the
    // stream it was given.
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    SpawnOptions o;
    o.program = QStringLiteral("/bin/sh");
    o.arguments = {QStringLiteral("-c"), QStringLiteral("echo \"$ONLY:$HOME\"; read x; echo \"in=$x\"; exit 3")};
    o.environment = platform::Environment{{QStringLiteral("ONLY"), QStringLiteral("yes")}};
    o.stdoutFd = fds[1];
    auto child = ChildProcess::start(o);
    ::close(fds[1]);
    ASSERT_TRUE(child->started());
    EXPECT_EQ(child->waitBlocking(), 3);
    EXPECT_FALSE(child->endedBySignal());
    // Only the given variable; stdin is the null device, so read gets nothing.
    EXPECT_EQ(readFd(fds[0]), QByteArray("yes:\nin=\n"));
    ::close(fds[0]);
}

TEST(ChildProcess, MissingProgramNeverRunsAndReportsWhy)
{
    SpawnOptions o;
    o.program = QStringLiteral("/nonexistent/program");
    auto child = ChildProcess::start(o);
    EXPECT_FALSE(child->started());
    EXPECT_EQ(child->errorNumber(), ENOENT);
    EXPECT_FALSE(child->isRunning());
    EXPECT_EQ(child->waitBlocking(), 127);
}

TEST(ChildProcess, SignalEndsItAndIsReported)
{
    SpawnOptions o;
    o.program = QStringLiteral("/bin/sleep");
    o.arguments = {QStringLiteral("30")};
    auto child = ChildProcess::start(o);
    ASSERT_TRUE(child->isRunning());
    EXPECT_TRUE(child->sendSignal(SIGTERM));
    // The result is the bare signal number, 15 here, which an exit code could equal;
    // endedBySignal() tells the two apart.
    EXPECT_EQ(child->waitBlocking(), SIGTERM);
    EXPECT_TRUE(child->endedBySignal());
    EXPECT_FALSE(child->sendSignal(SIGTERM));
}

TEST(ChildProcess, OutlivesItsHandle)
{
    SpawnOptions o;
    o.program = QStringLiteral("/bin/sleep");
    o.arguments = {QStringLiteral("30")};
    pid_t pid;
    {
        auto child = ChildProcess::start(o);
        // Copied out because the handle is gone after this block. Signal 0 below delivers nothing
        // and only asks whether the pid exists.
        pid = child->pid();
    }
    EXPECT_EQ(::kill(pid, 0), 0) << "dropping the handle must not end the child";
    ::kill(pid, SIGKILL);
}

// The background sleep inherits the pipe as its stdout, so end of file is up to 20 seconds away;
// the wait has to follow the child's own exit instead.
TEST(ChildProcess, CoroutineWaitEndsWhenTheChildEndsEvenIfAGrandchildKeepsThePipe)
{
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    SpawnOptions o;
    o.program = QStringLiteral("/bin/sh");
    o.arguments = {QStringLiteral("-c"), QStringLiteral("sleep 20 & exit 0")};
    o.stdoutFd = fds[1];
    o.newSession = true;   // the grandchild stays in the child's process group
    auto child = ChildProcess::start(o);
    ::close(fds[1]);
    std::optional<int> status;
    ASSERT_TRUE(kit::await(child->wait(), &status));
    EXPECT_EQ(status, 0);
    ::close(fds[0]);
    ::kill(-child->pid(), SIGKILL);   // the grandchild, and only ours
}

TEST(ChildProcess, AChildBoundToTheLauncherStartsAndEndsLikeAnyOther)
{
    // A descriptor left inheritable by mistake: only a start that closes
    // the others keeps it from the child.
    const int stray = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(stray, 3);
    QTemporaryDir dir;
    // The expected descriptor state follows closeOthers alone; the death signal varies beside it
    // to show that it changes neither the output nor the exit status.
    const struct {
        const char* name;
        int deathSignal;
        bool closeOthers;
        const char* fd;   // what the child sees at the stray descriptor
    } cases[] = {
        {"plain", 0, false, "open"},
        {"only the standard streams", 0, true, "closed"},
        {"bound to the launcher", SIGTERM, false, "open"},
        {"bound, only the standard streams", SIGKILL, true, "closed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int fds[2];
        ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        SpawnOptions o;
        o.program = QStringLiteral("/bin/sh");
        // cat adds an empty field because stdin is empty. With the folder /tmp/a and the
        // descriptor left open, the output is "yes:/tmp/a::open", then "err".
        o.arguments = {QStringLiteral("-c"),
                       QStringLiteral("echo \"$ONLY:$(pwd):$(cat):$([ -e /proc/$$/fd/%1 ] && echo open || echo closed)\"; "
                                      "echo err >&2; exit 3")
                           .arg(stray)};
        o.environment = platform::Environment{{QStringLiteral("ONLY"), QStringLiteral("yes")}};
        o.stdoutFd = fds[1];
        o.stderrFd = fds[1];
        o.workingDirectory = dir.path();
        o.newSession = true;
        o.parentDeathSignal = c.deathSignal;
        o.closeOtherDescriptors = c.closeOthers;
        auto child = ChildProcess::start(o);
        ::close(fds[1]);
        ASSERT_TRUE(child->started());
        // Asked before the wait, while the pid still belongs to this child; a session leader's
        // session id equals its own pid.
        EXPECT_EQ(::getsid(child->pid()), child->pid());
        EXPECT_EQ(child->waitBlocking(), 3);
        EXPECT_FALSE(child->endedBySignal());
        EXPECT_EQ(readFd(fds[0]), QStringLiteral("yes:%1::%2\nerr\n").arg(dir.path(), QLatin1String(c.fd)).toUtf8());
        ::close(fds[0]);
    }
    ::close(stray);
}

TEST(ChildProcess, AChildBoundToTheLauncherThatCannotStartSaysWhy)
{
    QTemporaryDir dir;
    const QString script = dir.path() + QStringLiteral("/script");
    QFile f(script);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("#!/nonexistent/interpreter\n");
    // Closed before the start, since executing a file still open for writing fails with ETXTBSY
    // rather than the expected error.
    f.close();
    f.setPermissions(QFileDevice::ReadOwner | QFileDevice::ExeOwner);
    // ENOENT has three sources here: the program itself, the interpreter named by an existing
    // script, and the working folder of a valid program. Executing a directory gives EACCES.
    const struct {
        QString program;
        QString folder;
        int error;
    } cases[] = {
        {QStringLiteral("/nonexistent/program"), QString(), ENOENT},
        {script, QString(), ENOENT},
        {QStringLiteral("/bin/true"), QStringLiteral("/nonexistent/folder"), ENOENT},
        {dir.path(), QString(), EACCES},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program.toStdString());
        SpawnOptions o;
        o.program = c.program;
        o.workingDirectory = c.folder;
        o.parentDeathSignal = SIGTERM;
        auto child = ChildProcess::start(o);
        EXPECT_FALSE(child->started());
        EXPECT_EQ(child->errorNumber(), c.error);
        EXPECT_FALSE(child->isRunning());
    }
}
