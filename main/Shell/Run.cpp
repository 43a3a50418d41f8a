#include "Shell/Run.h"

#include <QCoroTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringDecoder>
#include <QUuid>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Shell {

namespace {

using platform::ChildProcess;
using platform::SpawnOptions;

// Output of one run is read up to this size; beyond it, its last part.
constexpr qint64 kOutputCap = 64LL * 1024 * 1024;

platform::Environment environmentFor(const Env& env, bool clean)
{
    platform::Environment e = clean ? platform::Environment{} : platform::currentEnvironment();
    for (const auto& [k, v] : env)
        e[k] = v;
    return e;
}

Task startWithOutput(const QString& path, const QStringList& args, const Env& env, bool clean, int outFd,
                     const QString& workingDirectory = {})
{
    SpawnOptions o;
    o.program = path;
    o.arguments = args;
    o.environment = environmentFor(env, clean);
    o.stdoutFd = outFd;
    o.stderrFd = outFd;
    o.workingDirectory = workingDirectory;
    // A session of its own: a Ctrl-C aimed at the launcher does not reach
    // the game or Wine, which must outlive it.
    o.newSession = true;
    return ChildProcess::start(o);
}

// The file's content, at most its last kOutputCap bytes (from a whole line).
QByteArray readOutput(int fd)
{
    QFile file;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_size <= 0 || !file.open(fd, QIODevice::ReadOnly, QFile::DontCloseHandle))
        return {};
    const qint64 from = st.st_size > kOutputCap ? st.st_size - kOutputCap : 0;
    if (!file.seek(from))
        return {};
    QByteArray data = file.read(st.st_size - from);
    if (from > 0) {
        const qsizetype nl = data.indexOf('\n');
        data = nl < 0 ? QByteArray() : data.mid(nl + 1);
    }
    return data;
}

} // namespace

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

QCoro::Task<Finished> runToEnd(const QString& path, const QStringList& args, const Env& env, bool clean,
                               QString workingDirectory)
{
    Finished result;
    const QByteArray file = QFile::encodeName(QDir::tempPath() + QStringLiteral("/mtgo-")
                                              + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper()
                                              + QStringLiteral(".log"));
    // Created here, exclusively and private: a name planted in the shared
    // temporary folder is never followed or reused.
    const int fd = ::open(file.constData(), O_RDWR | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    // The name goes at once: the open file is all the run needs, and a
    // launcher that ends during the run leaves nothing behind.
    if (fd >= 0)
        ::unlink(file.constData());
    const Task child = startWithOutput(path, args, env, clean, fd >= 0 ? fd : platform::kInherit, workingDirectory);
    result.started = child->started();
    // The caller is resumed from the event loop, never within this call,
    // even when the program cannot start or has ended already: what the
    // caller does right after starting the run comes first.
    co_await QCoro::sleepFor(std::chrono::milliseconds(0));
    result.status = co_await child->wait();
    if (fd < 0)
        co_return result;
    const QByteArray bytes = readOutput(fd);
    ::close(fd);
    QStringDecoder decoder(QStringDecoder::Utf8, QStringConverter::Flag::Stateless);
    const QString text = decoder.decode(bytes);
    if (!decoder.hasError())
        result.output = cleanOutput(text);
    co_return result;
}

QCoro::Task<QString> run(const QString& path, const QStringList& args, const Env& env, bool clean)
{
    const Finished finished = co_await runToEnd(path, args, env, clean);
    co_return finished.output;
}

} // namespace Shell
