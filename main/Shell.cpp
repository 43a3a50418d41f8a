/*
 * Starts other programs and Wine, looks processes up in the process table and keeps the launcher
 * log. Starts funnel into startWithOutput: spawn hands the child back at once, while run and
 * runAdmin go through runOnWorker to runBlocking on a separate thread and resume with the
 * collected result. Wine starts first pass through wineCommand, which settles program, arguments,
 * environment and clean flag, and these four have to be passed on together. The log holds no lock:
 * append mode and an atomic link keep concurrent writers apart.
 */
#include "Shell.h"

#include "Clock.h"
#include "platform/Host.h"
#include "Paths.h"
#include "platform/ProcessTable.h"
#include "Protected/Sandbox.h"
#include "platform/Tools.h"

#include <QCoroFuture>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QPromise>
#include <QStringDecoder>
#include <QUuid>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace Shell {

namespace {

using platform::ChildProcess;
using platform::SpawnOptions;

// Output of one run is read up to this size; beyond it, its last part.
constexpr qint64 kOutputCap = 64LL * 1024 * 1024;
constexpr qint64 kTailBytes = 8192;

// With clean the child sees the entries of env and nothing else; otherwise env is laid over the
// launcher's own environment and wins where a name occurs in both.
platform::Environment environmentFor(const Env& env, bool clean)
{
    platform::Environment e = clean ? platform::Environment{} : platform::currentEnvironment();
    for (const auto& [k, v] : env)
        e[k] = v;
    return e;
}

Task startWithOutput(const QString& path, const QStringList& args, const Env& env, bool clean, int outFd)
{
    SpawnOptions o;
    o.program = path;
    o.arguments = args;
    o.environment = environmentFor(env, clean);
    // Both streams share one descriptor, so normal output and errors land in one place in the
    // order they are written.
    o.stdoutFd = outFd;
    o.stderrFd = outFd;
    // A session of its own: a Ctrl-C aimed at the launcher does not reach
    // the game or Wine, which must outlive it.
    o.newSession = true;
    return ChildProcess::start(o);
}

// Up to size bytes of the file from offset from (fewer at its end).
QByteArray readRange(int fd, qint64 from, qint64 size)
{
    // The buffer starts uninitialised, so the truncate at the end is what keeps unread bytes out
    // of the result when the file turns out shorter than asked. A negative size counts as zero.
    QByteArray data(static_cast<qsizetype>(std::max<qint64>(size, 0)), Qt::Uninitialized);
    qint64 got = 0;
    while (got < data.size()) {
        // pread takes an explicit offset and leaves the file position alone, so it doesn't matter
        // where writing to the same descriptor left it.
        ssize_t n = ::pread(fd, data.data() + got, static_cast<size_t>(data.size() - got), from + got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += n;
    }
    data.truncate(static_cast<qsizetype>(got));
    return data;
}

QByteArray readAllFrom(int fd)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_size <= 0)
        return {};
    const qint64 size = st.st_size;
    // A file of 70 MiB is read from offset 6 MiB; one of 64 MiB or less is read whole.
    const qint64 from = size > kOutputCap ? size - kOutputCap : 0;
    QByteArray data = readRange(fd, from, size - from);
    if (from > 0) {
        // Begin at a whole line.
        const qsizetype nl = data.indexOf('\n');
        // The cut may fall inside a line, or inside a UTF-8 character that would make the strict
        // decoding in runBlocking fail. Dropping everything up to the first newline avoids both; a
        // tail with no newline at all yields nothing.
        data = nl < 0 ? QByteArray() : data.mid(nl + 1);
    }
    return data;
}

// What a finished run leaves behind. Output can be empty for a run that went well, so success has
// to be judged by started and status.
struct RunResult {
    QString output;
    bool started = false;
    int status = 127;
};

// Runs a program to its end on the calling (worker) thread, its output in a
// private temporary file that is removed afterwards.
RunResult runBlocking(const QString& path, const QStringList& args, const Env& env, bool clean)
{
    RunResult result;
    const QString file = QDir::tempPath() + QStringLiteral("/mtgo-")
        + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper() + QStringLiteral(".log");
    const QByteArray filePath = QFile::encodeName(file);
    // Created here, exclusively and private: a name planted in the shared
    // temporary folder is never followed or reused.
    const int fd = ::open(filePath.constData(), O_RDWR | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    // Without a temporary file the program still runs, writing to the launcher's own output; the
    // result then carries its status but no text.
    Task child = startWithOutput(path, args, env, clean, fd >= 0 ? fd : platform::kInherit);
    result.started = child->started();
    result.status = child->waitBlocking();
    if (fd < 0)
        return result;
    const QByteArray bytes = readAllFrom(fd);
    ::close(fd);
    ::unlink(filePath.constData());
    // Stateless decoding also counts a character cut off at the end as an error. One invalid byte
    // anywhere empties the whole text, while started and status stay valid.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringConverter::Flag::Stateless);
    QString text = decoder.decode(bytes);
    if (decoder.hasError())
        text.clear();
    result.output = cleanOutput(text);
    return result;
}

// Runs runBlocking on a thread of its own and resumes the caller with it.
QCoro::Task<RunResult> runOnWorker(const QString& path, const QStringList& args, const Env& env, bool clean)
{
    // The promise is shared between this coroutine and the detached thread, so it lives until the
    // later of the two lets go. The thread captures copies of the arguments because it may not
    // rely on the caller's references.
    auto promise = std::make_shared<QPromise<RunResult>>();
    QFuture<RunResult> future = promise->future();
    promise->start();
    std::thread([promise, path, args, env, clean] {
        promise->addResult(runBlocking(path, args, env, clean));
        promise->finish();
    }).detach();
    co_return co_await future;
}

QString wineDebug()
{
    // A variable that is set but empty still counts as set, so an empty value replaces the default
    // here and in gcConcurrent.
    return qEnvironmentVariableIsSet("MTGO_WINEDEBUG") ? qEnvironmentVariable("MTGO_WINEDEBUG")
                                                        : QStringLiteral("-all");
}

QString gcConcurrent(const char* fallback)
{
    return qEnvironmentVariableIsSet("MTGO_GC_CONCURRENT") ? qEnvironmentVariable("MTGO_GC_CONCURRENT")
                                                           : QLatin1String(fallback);
}

// The log line's time: "2025-01-31 17:04:05 +0000".
QByteArray logLine(const QString& message)
{
    // The conversion to UTC is what makes the fixed "+0000" suffix true.
    const QDateTime now = Clock::get().now().toUTC();
    return (now.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")) + QStringLiteral(" +0000 ") + message
            + QLatin1Char('\n'))
        .toUtf8();
}

bool writeAll(int fd, const QByteArray& data)
{
    // write may take just part of the data, so the loop goes on from where it stopped; an
    // interrupted call is repeated, and a result of zero counts as failure.
    qsizetype done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.constData() + done, static_cast<size_t>(data.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += n;
    }
    return true;
}

// False means that the log could not be opened, with errno still as open left it; log reads it to
// tell a missing file from other failures.
bool appendTo(const QByteArray& path, const QByteArray& line)
{
    const int fd = ::open(path.constData(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0)
        return false;
    // One write with O_APPEND: lines of different threads never mix.
    writeAll(fd, line);
    ::close(fd);
    return true;
}

// Makes the file with its first line in one step: the line goes into a
// private file beside it, which is then linked under the real name. The
// link never replaces a log another thread created meanwhile; then the line
// is appended to that one instead.
void createWith(const QByteArray& path, const QByteArray& line)
{
    // The temporary name sits in the log's own folder because a hard link cannot cross file
    // systems.
    const QByteArray tmp = path + ".tmp-" + QUuid::createUuid().toString(QUuid::Id128).toLatin1();
    const int fd = ::open(tmp.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return;   // no logs folder: nothing, as promised
    // The line is written and synced before the link is made, so the log appears under its real
    // name with a complete first line.
    const bool ok = writeAll(fd, line) && ::fsync(fd) == 0;
    ::close(fd);
    if (ok && ::link(tmp.constData(), path.constData()) != 0 && errno == EEXIST)
        appendTo(path, line);
    ::unlink(tmp.constData());
}

} // namespace

// Drops empty lines, lines containing "mvk-" and lines starting with a tab, and leaves no newline
// at the end: "a", "", a tabbed "b" and "c" come out as "a\nc".
QString cleanOutput(const QString& text)
{
    QStringList kept;
    for (const QString& line : text.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        if (line.contains(QLatin1String("mvk-")) || line.startsWith(QLatin1Char('\t')))
            continue;
        kept.append(line);
    }
    return kept.join(QLatin1Char('\n'));
}

// An empty log name sends the output to the null device. Otherwise the log's folder is made if
// needed and the output is added after what the file already holds.
Task spawn(const QString& path, const QStringList& args, const Env& env, const QString& log, bool clean)
{
    int fd = platform::kNullDevice;
    if (!log.isEmpty()) {
        QDir().mkpath(QFileInfo(log).absolutePath());
        fd = ::open(QFile::encodeName(log).constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0)
            fd = platform::kInherit;   // the child's output goes where ours goes
    }
    Task child = startWithOutput(path, args, env, clean, fd);
    if (fd >= 0)
        ::close(fd);
    return child;
}

// Hands back the text alone: a program that could not start and one that printed nothing both give
// an empty string.
QCoro::Task<QString> run(const QString& path, const QStringList& args, const Env& env, bool clean)
{
    const RunResult r = co_await runOnWorker(path, args, env, clean);
    co_return r.output;
}

// Builds a fresh set of variables at each call from the current paths and engine. They are
// additions, not a full environment, unless the run is a clean one. The folder of Wine's programs
// comes first in PATH, ahead of the system's.
Env wineEnv()
{
    const bool arm64 = Paths::engine() == WineEngine::arm64;
    const QString wb = Paths::wineBin();
    Env env{
        {QStringLiteral("WINEPREFIX"), Paths::prefix()},
        {QStringLiteral("WINEARCH"), QStringLiteral("win64")},
        {QStringLiteral("WINEDEBUG"), wineDebug()},
        {QStringLiteral("LANG"), QStringLiteral("en_US.UTF-8")},
        {QStringLiteral("LC_ALL"), QStringLiteral("en_US.UTF-8")},
        {QStringLiteral("PATH"), wb + QStringLiteral(":/usr/bin:/bin:/usr/sbin:/sbin")},
        {QStringLiteral("COMPlus_NoGuiFromShim"), QStringLiteral("1")},
    };
    // The two engines differ in more than paths: concurrent collection defaults to on for arm64
    // and off for the other, and the DLL overrides are separate strings, so a change to one does
    // not reach the other.
    if (arm64) {
        env[QStringLiteral("COMPlus_gcConcurrent")] = gcConcurrent("1");
        env[QStringLiteral("WINEDLLOVERRIDES")] = QStringLiteral("winemenubuilder.exe=;d3d9=b");
        env[QStringLiteral("DYLD_FALLBACK_LIBRARY_PATH")] = Paths::arm64Resources() + QStringLiteral("/lib:/usr/lib");
    } else {
        env[QStringLiteral("WINEMSYNC")] = QStringLiteral("1");
        env[QStringLiteral("WINEESYNC")] = QStringLiteral("1");
        env[QStringLiteral("COMPlus_GCgen0size")] = QStringLiteral("0x30000000");
        env[QStringLiteral("COMPlus_gcConcurrent")] = gcConcurrent("0");
        env[QStringLiteral("WINEDLLOVERRIDES")] = QStringLiteral("winemenubuilder.exe=d");
    }
    return env;
}

WineCommand wineCommand(const QStringList& args)
{
    return wineCommand(args, wineEnv());
}

WineCommand wineCommand(const QStringList& args, const Env& env)
{
    const QString wine = Paths::gameWine();
    if (Sandbox::active()) {
        // The sandbox supplies the complete environment here, so clean is true; with false, the
        // launcher's own variables would be mixed back in.
        if (auto cmd = Sandbox::command(wine, args))
            return {cmd->program, cmd->args, Sandbox::environment(env), true};
        log(QStringLiteral("protected mode: the profile is missing, Wine runs without it"));
    }
    return {wine, args, env, false};
}

QCoro::Task<QString> wine(const QStringList& args)
{
    const WineCommand c = wineCommand(args, wineEnv());
    co_return co_await run(c.exe, c.args, c.env, c.clean);
}

Task spawnWine(const QStringList& args)
{
    return spawnWine(args, wineEnv());
}

Task spawnWine(const QStringList& args, const Env& env, const QString& log)
{
    const WineCommand c = wineCommand(args, env);
    return spawn(c.exe, c.args, c.env, log, c.clean);
}

// Asks the Wine server to end the session, then waits while it is still running: 50 checks with
// 200 ms between them, about 10 seconds at most. It returns either way, so returning does not
// prove that the session is gone.
QCoro::Task<> stopWineSession()
{
    const QStringList args{QStringLiteral("-k")};
    co_await run(Paths::gameWineserver(), args, wineEnv(), false);
    for (int pass = 0; pass < 50; ++pass) {
        if (Sandbox::sessionRunning())
            co_await Clock::get().sleep(std::chrono::milliseconds(200));
    }
}

bool isRunning(const QString& pattern)
{
    return platform::ProcessTable::current().any(pattern);
}

std::optional<pid_t> pid(const QString& pattern)
{
    return platform::ProcessTable::current().first(pattern);
}

std::optional<double> residentGB(pid_t pid)
{
    auto bytes = platform::ProcessTable::current().residentBytes(pid);
    if (!bytes)
        return std::nullopt;
    // The divisor is 2^30, so 1610612736 bytes give 1.5. No value means the table had no figure
    // for the process, which is different from zero.
    return static_cast<double>(*bytes) / 1073741824.0;
}

// Signals each match with SIGTERM, which a process may handle or ignore, and returns without
// waiting for any of them to exit.
void pkill(const QString& pattern)
{
    auto& table = platform::ProcessTable::current();
    for (pid_t p : table.find(pattern))
        table.kill(p, SIGTERM);
}

QCoro::Task<bool> runAdmin(const QStringList& command)
{
    // Without a program there is nothing to ask a password for, so this fails before pkexec is
    // started.
    if (command.isEmpty() || command.first().isEmpty())
        co_return false;
    const RunResult r = co_await runOnWorker(platform::toolPath(QStringLiteral("/usr/bin/pkexec")), command, {}, false);
    co_return r.started && r.status == 0;
}

QCoro::Task<bool> runAdmin(const QString& command)
{
    // "/bin/ls  -l" becomes the two words "/bin/ls" and "-l", so a path containing a blank needs
    // the list form. The temporary list lives until the await completes, which the reference
    // parameter of the other overload depends on.
    co_return co_await runAdmin(command.split(QLatin1Char(' '), Qt::SkipEmptyParts));
}

QStringList tail(const QString& path, int lines)
{
    if (lines <= 0)
        return {};
    // Non-blocking, so that opening a FIFO with no writer returns at once; the regular-file test
    // below then leaves its data unread.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return {};
    struct stat st {};
    QByteArray data;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        const qint64 size = st.st_size;
        // A file of 10000 bytes is read from offset 1808.
        const qint64 from = size >= kTailBytes ? size - kTailBytes : 0;
        data = readRange(fd, from, size - from);
    }
    ::close(fd);

    // The window may begin in the middle of a character. This conversion replaces invalid bytes
    // instead of failing, so the rest of the text survives.
    QString text = QString::fromUtf8(data);
    text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    // Lines from the end, each cleaned and filtered only until enough are
    // kept: the read window holds many more lines than are wanted.
    QStringList out;
    qsizetype end = text.size();
    while (end > 0 && out.size() < lines) {
        // For "a\nb", end is 3 and feed 1, giving "b"; then end is 1 and feed -1, giving "a", and
        // end becomes 0. The loop must stop there, since a start position of -1 would mean the
        // last character again.
        const qsizetype feed = text.lastIndexOf(QLatin1Char('\n'), end - 1);
        QString line = text.mid(feed + 1, end - feed - 1);
        end = feed < 0 ? 0 : feed;
        if (line.isEmpty())
            continue;
        // Colour codes go first, because one at the start of a line would hide the tab that the
        // filter looks for.
        line.remove(QStringLiteral("\x1b[1;36m"));
        line.remove(QStringLiteral("\x1b[0m"));
        if (line.contains(QLatin1String("mvk-")) || line.startsWith(QLatin1Char('\t'))
            || line.contains(QLatin1String("% Total")) || line.contains(QLatin1String("Dload")))
            continue;
        out.prepend(line);
    }
    return out;
}

bool hasRosetta()
{
    return platform::canRunX86_64();
}

void log(const QString& message)
{
    const QByteArray line = logLine(message);
    const QByteArray path = QFile::encodeName(Paths::logs() + QStringLiteral("/launcher.log"));
    if (appendTo(path, line))
        return;
    // errno still stems from the failed open in appendTo, so no other call may come between. Any
    // failure but a missing file drops the line silently.
    if (errno == ENOENT)
        createWith(path, line);
}

} // namespace Shell
