/*
 * Real shell scripts are run through NativeProcess::run, and the tests check the three things a
 * caller can observe: the lines delivered, the error thrown and the bytes in the session log. Most
 * go through runShell, which waits for the coroutine and packs lines and error into an Outcome.
 * Runs given the same log path add to the same file, so a check that depends on a log's exact size
 * or content needs a path not used before in that test. Two scripts also watch the log's size
 * while they run, which works only because output is logged as it is read.
 */
#include "tests/kit/Printers.h"
#include "tests/kit/Coro.h"
#include "prefixprep/Errors.h"
#include "tests/kit/Kit.h"
#include "prefixprep/NativeProcess.h"

#include <QElapsedTimer>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

using namespace prefixprep;

namespace {

struct Outcome {
    // Stays empty when runShell is told not to collect, whatever the script prints.
    QStringList lines;
    QString error;  // errorLine, or empty
};

// Runs /bin/sh -c script through NativeProcess::run, collecting lines.
Outcome runShell(const QString& script, const QString& log, bool collect = true,
                 std::optional<platform::Environment> env = std::nullopt)
{
    Outcome out;
    // The lambda needs a name: the coroutine reaches its captures through the lambda object, which
    // must live until await returns.
    auto task = [&]() -> QCoro::Task<> {
        try {
            // Left without a target when collect is false, which also exercises a run that has no
            // receiver for lines.
            NativeProcess::LineCallback callback;
            if (collect)
                callback = [&](const QString& line) { out.lines << line; };
            const QStringList arguments{QStringLiteral("-c"), script};
            co_await NativeProcess::run(QStringLiteral("/bin/sh"), arguments, env, log, callback);
        } catch (...) {
            // Turning the exception into text here lets the task finish normally, so a failed run
            // and one that never ends stay distinguishable.
            out.error = errorLine(std::current_exception());
        }
    };
    // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value.
    EXPECT_TRUE(kit::await(task(), 20000));
    return out;
}

class NativeProcessTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    // Initialised from dir, so it must stay declared after it.
    QString log = dir.filePath(QStringLiteral("session.log"));
};

} // namespace

TEST_F(NativeProcessTest, LinesArriveInOrderWithoutLineEndsAndTheLogHoldsEveryByte)
{
    const Outcome o = runShell(QStringLiteral("printf 'one\\r\\ntwo\\r\\n'; printf 'to stderr\\n' >&2; printf 'last\\r'"), log);
    EXPECT_EQ(o.error, QString());
    // A carriage return is removed only in front of a line feed, so the unterminated "last\r"
    // keeps its own. The text sent to stderr is logged but is not delivered as a line.
    EXPECT_EQ(o.lines, (QStringList{QStringLiteral("one"), QStringLiteral("two"), QStringLiteral("last\r")}));
    const QByteArray logged = kit::readFile(log);
    EXPECT_TRUE(logged.contains("one\r\ntwo\r\n"));
    EXPECT_TRUE(logged.contains("to stderr\n"));
    // The order in which the two streams reach the log is not fixed, so either may come last.
    EXPECT_TRUE(logged.endsWith("last\r") || logged.endsWith("to stderr\n"));
}

TEST_F(NativeProcessTest, InvalidUtf8IsRepairedInLinesAndKeptInTheLog)
{
    // Octal 377 is the byte 0xFF, which is never valid in UTF-8; the line gets the replacement
    // character U+FFFD in its place.
    const Outcome o = runShell(QStringLiteral("printf 'a\\377b\\n'"), log);
    EXPECT_EQ(o.lines, QStringList{QStringLiteral("a\uFFFDb")});
    // The literal is split because "\xffb" would be read as one longer hex escape.
    EXPECT_EQ(kit::readFile(log), QByteArray("a\xff" "b\n"));
}

TEST_F(NativeProcessTest, UnterminatedOutputBeyondTheLimitIsDropped)
{
    // 70,000 bytes without a line feed, a pause until the tool has read them
    // all (they are in the log), then a word: the long run is dropped once
    // more than 65,536 bytes are pending. How many of the 70,000 came after
    // the drop depends on how the pipe split them into reads (on a loaded
    // machine a read can be short), but always fewer than 70,000 - 65,536.
    const Outcome o = runShell(QStringLiteral("head -c 70000 /dev/zero | tr '\\0' x; "
                                              "while [ \"$(stat -c %s '%1')\" -lt 70000 ]; do sleep 0.01; done; "
                                              "printf 'word\\n'")
                                   .arg(log),
                               log);
    ASSERT_EQ(o.lines.size(), 1);
    const QString line = o.lines[0];
    EXPECT_TRUE(line.endsWith(QStringLiteral("word")));
    // Taking off the 4 characters of "word" leaves the x's that came after the drop. If it happens
    // at 65,537 pending bytes, 4,463 remain, just under the bound of 4,464.
    EXPECT_LT(line.size() - 4, 70000 - 65536) << "no drop: " << line.size() << " characters";
    EXPECT_EQ(line.chopped(4), QString(line.size() - 4, QLatin1Char('x')));
    // 70,000 bytes plus "word" and its line feed: the drop affects only the delivered line, never
    // the log.
    EXPECT_EQ(kit::readFile(log).size(), 70005);
    // The line feed in the same read as the bytes past the limit: 65,000
    // bytes, read before the rest comes, then 1,000 more and the line feed in
    // one write (below the pipe's atomic size, so one read): the whole line
    // is delivered.
    const QString wholeLog = dir.filePath(QStringLiteral("whole.log"));
    // This run needs its own log: the first already holds 70,005 bytes, so the wait for 65,000
    // would end at once and the two parts could arrive together.
    const Outcome whole = runShell(QStringLiteral("head -c 1000 /dev/zero | tr '\\0' z > %1/tail; printf '\\n' >> %1/tail; "
                                                  "head -c 65000 /dev/zero | tr '\\0' y; "
                                                  "while [ \"$(stat -c %s '%2')\" -lt 65000 ]; do sleep 0.01; done; "
                                                  "cat %1/tail")
                                       .arg(dir.path(), wholeLog),
                                   wholeLog);
    ASSERT_EQ(whole.lines.size(), 1);
    // 66,000 characters are more than the limit, yet they arrive whole because the line feed came
    // before the excess was judged as pending.
    EXPECT_EQ(whole.lines[0], QString(65000, QLatin1Char('y')) + QString(1000, QLatin1Char('z')));
}

TEST_F(NativeProcessTest, ExitStatusAndLaunchErrors)
{
    EXPECT_EQ(runShell(QStringLiteral("exit 3"), log).error,
              QStringLiteral("ApplicationError(message: \"sh exited with status 3. See the session log.\")"));
    // Killed by a signal: the signal number.
    EXPECT_EQ(runShell(QStringLiteral("kill -9 $$"), log).error,
              QStringLiteral("ApplicationError(message: \"sh exited with status 9. See the session log.\")"));

    const QString freshLog = dir.filePath(QStringLiteral("fresh.log"));
    QString error;
    // Calls run directly, because runShell can only start /bin/sh, which exists.
    auto task = [&]() -> QCoro::Task<> {
        try {
            const QStringList none;
            co_await NativeProcess::run(dir.filePath(QStringLiteral("missing")), none, std::nullopt, freshLog);
        } catch (...) {
            error = errorLine(std::current_exception());
        }
    };
    ASSERT_TRUE(kit::await(task()));
    EXPECT_TRUE(error.startsWith(QStringLiteral("Could not launch ")) && error.endsWith(QStringLiteral("No such file or directory"))) << error.toStdString();
    EXPECT_TRUE(QFile::exists(freshLog));  // created, empty
    EXPECT_EQ(kit::readFile(freshLog), QByteArray());
    struct stat st;
    ASSERT_EQ(::stat(QFile::encodeName(freshLog).constData(), &st), 0);
    // The mask removes the file type bits; a log created by the run is readable and writable by
    // its owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // The script itself would succeed, so the error can come only from the log, whose missing
    // parent folders are not created.
    const Outcome noFolder = runShell(QStringLiteral("true"), dir.filePath(QStringLiteral("no/such/folder.log")));
    EXPECT_TRUE(noFolder.error.startsWith(QStringLiteral("Could not open the session log "))) << noFolder.error.toStdString();
}

TEST_F(NativeProcessTest, ExistingLogIsAppendedAndKeepsItsMode)
{
    kit::writeFile(log, "before\n");
    ::chmod(QFile::encodeName(log).constData(), 0640);
    runShell(QStringLiteral("echo after"), log, false);
    EXPECT_EQ(kit::readFile(log), QByteArray("before\nafter\n"));
    struct stat st;
    ::stat(QFile::encodeName(log).constData(), &st);
    // 0640 differs from the 0600 given to new logs, so resetting the mode of an existing file
    // would show here.
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(NativeProcessTest, RunEndsWithTheChildEvenIfAGrandchildKeepsTheOutputOpen)
{
    QElapsedTimer timer;
    timer.start();
    // The background subshell inherits the output pipe and holds it open for 30 seconds. Waiting
    // for end of file would take that long, well past the 10 seconds allowed below.
    const Outcome o = runShell(QStringLiteral("(sleep 30; echo late) & echo $! > %1/grandchild; echo done").arg(dir.path()), log);
    EXPECT_LT(timer.elapsed(), 10000);
    EXPECT_EQ(o.lines, QStringList{QStringLiteral("done")});
    const pid_t grandchild = kit::readFile(dir.filePath(QStringLiteral("grandchild"))).trimmed().toInt();
    // toInt gives 0 for a missing or garbled file, and kill with process 0 would signal the test's
    // own process group.
    ASSERT_GT(grandchild, 0);
    // Signal 0 delivers nothing and only checks that the process exists.
    EXPECT_EQ(::kill(grandchild, 0), 0) << "the grandchild still runs";
    ::kill(grandchild, SIGKILL);
}

TEST_F(NativeProcessTest, EnvironmentIsExactAndStdinIsTheNullDevice)
{
    const Outcome o = runShell(QStringLiteral("echo \"$ONLY|$HOME|$(cat)\""), log, true,
                               platform::Environment{{QStringLiteral("ONLY"), QStringLiteral("x")}});
    // HOME is empty because the given environment replaces the inherited one, and cat adds nothing
    // because the null device ends at once.
    EXPECT_EQ(o.lines, QStringList{QStringLiteral("x||")});
}
