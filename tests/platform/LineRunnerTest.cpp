/*
 * Runs real child processes through the line-copying runner and checks three separate results: the
 * lines given to the callback, the raw bytes in the log, and the status and error fields of the
 * run. The shell cases pass a script and a log descriptor from the fixture to one helper, which
 * waits for the coroutine and returns the run with its lines. The case of a program that cannot
 * start calls the runner directly, since no shell is involved.
 */
#include "platform/LineRunner.h"
#include "tests/kit/Coro.h"
#include "tests/kit/Kit.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <cerrno>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>

using platform::LineRun;

namespace {

struct Outcome {
    LineRun run;
    QStringList lines;
};

// Waits up to 20 seconds. A run that does not finish fails the test without stopping it, and the
// caller then gets a default LineRun to compare against.
Outcome runShell(const QString& script, int logFd, bool collect = true)
{
    Outcome out;
    platform::SpawnOptions options;
    options.program = QStringLiteral("/bin/sh");
    options.arguments = {QStringLiteral("-c"), script};
    platform::LineCallback onLine;
    // Left empty, the callback tells the runner that only the log is wanted.
    if (collect)
        onLine = [&](const QString& line) { out.lines << line; };
    std::optional<LineRun> run;
    EXPECT_TRUE(kit::await(platform::runCopyingLines(options, logFd, onLine), &run, 20000));
    out.run = run.value_or(LineRun{});
    return out;
}

class LineRunnerTest : public ::testing::Test {
protected:
    // The default flags append, so two runs in one test add up in the same file. O_CLOEXEC closes
    // the descriptor in a program started by exec, so the child does not inherit it.
    int openLog(int flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC)
    {
        return ::open(QFile::encodeName(log).constData(), flags, 0600);
    }
    // Must stay declared before log, whose initializer asks dir for its path.
    QTemporaryDir dir;
    QString log = dir.filePath(QStringLiteral("run.log"));
};

} // namespace

TEST_F(LineRunnerTest, LinesGoToTheCallbackAndEveryByteToTheLog)
{
    const Outcome o = runShell(QStringLiteral("printf 'one\\r\\ntwo\\n\\n'; printf 'to stderr\\n' >&2; printf 'last'; exit 4"), openLog());
    EXPECT_TRUE(o.run.started);
    EXPECT_EQ(o.run.status, 4);
    EXPECT_EQ(o.run.failure, LineRun::Failure::none);
    // The carriage return is stripped from "one", the empty line is kept as an empty string, and
    // "last" arrives although no newline ends it.
    EXPECT_EQ(o.lines, (QStringList{QStringLiteral("one"), QStringLiteral("two"), QString(), QStringLiteral("last")}));
    // Standard error was not redirected: it is not in the log.
    EXPECT_EQ(kit::readFile(log), QByteArray("one\r\ntwo\n\nlast"));
    // Without a callback the log alone.
    const Outcome quiet = runShell(QStringLiteral("echo more"), openLog(), false);
    EXPECT_TRUE(quiet.lines.isEmpty());
    // The second run appends directly after the unterminated "last", hence "lastmore".
    EXPECT_EQ(kit::readFile(log), QByteArray("one\r\ntwo\n\nlastmore\n"));
}

TEST_F(LineRunnerTest, TheRunEndsWithTheChildNotWithThePipe)
{
    QElapsedTimer timer;
    timer.start();
    // The background subshell inherits standard output and holds the pipe open for 30 seconds,
    // while the shell itself dies at once from its own SIGTERM.
    const Outcome o = runShell(QStringLiteral("(sleep 30; echo late) & echo $! > %1/grandchild; echo done; kill -TERM $$").arg(dir.path()),
                               openLog());
    // A reader waiting for the end of the pipe would need the full 30 seconds, so 10 leaves room
    // for a slow machine and still tells the two apart.
    EXPECT_LT(timer.elapsed(), 10000);
    // A death by signal gives the bare signal number, not 128 plus it as a shell would.
    EXPECT_EQ(o.run.status, SIGTERM);
    EXPECT_EQ(o.lines, QStringList{QStringLiteral("done")});
    const pid_t grandchild = kit::readFile(dir.filePath(QStringLiteral("grandchild"))).trimmed().toInt();
    // A missing or malformed file parses as 0, and kill with pid 0 would signal the test's own
    // process group, so the test has to stop here.
    ASSERT_GT(grandchild, 0);
    // Signal 0 delivers nothing; it only asks whether the process exists.
    EXPECT_EQ(::kill(grandchild, 0), 0) << "the grandchild still runs";
    ::kill(grandchild, SIGKILL);
}

TEST_F(LineRunnerTest, ALogThatCannotBeWrittenIsReportedAndTheChildStillRunsOut)
{
    // The flags used below have no O_CREAT, so the file has to exist first.
    kit::writeFile(log, {});
    // Far more than a pipe holds: a reader that stopped would leave the
    // child blocked.
    const Outcome o = runShell(QStringLiteral("head -c 1000000 /dev/zero | tr '\\0' x; echo; echo end"), openLog(O_RDONLY | O_CLOEXEC));
    EXPECT_EQ(o.run.status, 0);
    EXPECT_EQ(o.run.failure, LineRun::Failure::writeLog);
    // Writing to a descriptor opened read-only fails with EBADF. The log failure is kept apart
    // from the exit status, which stays 0.
    EXPECT_EQ(o.run.failureError, EBADF);
    EXPECT_EQ(o.lines.value(o.lines.size() - 1), QStringLiteral("end"));
}

TEST_F(LineRunnerTest, AProgramThatCannotStart)
{
    platform::SpawnOptions options;
    options.program = dir.filePath(QStringLiteral("missing"));
    std::optional<LineRun> run;
    // ASSERT, because run is dereferenced below and is empty if the wait fails.
    ASSERT_TRUE(kit::await(platform::runCopyingLines(options, openLog()), &run));
    EXPECT_FALSE(run->started);
    EXPECT_EQ(run->launchError, ENOENT);
    // 127 is the status a shell gives for a command it cannot find. The cause is in launchError,
    // while failure stays none.
    EXPECT_EQ(run->status, 127);
    EXPECT_EQ(run->failure, LineRun::Failure::none);
}
