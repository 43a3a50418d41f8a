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
        pid = child->pid();
    }
    EXPECT_EQ(::kill(pid, 0), 0) << "dropping the handle must not end the child";
    ::kill(pid, SIGKILL);
}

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
