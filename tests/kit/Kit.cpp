/*
 * Runs programs to their end, polls for conditions, and reads and writes the files that tests
 * exchange with them. The waits block the calling thread in waitUntil, while readFile gives empty
 * data for a file it cannot open. readJsonLines and waitsToWrite build on that: a missing file, or
 * a task that has gone, reads as no content and not as an error.
 */
#include "tests/kit/Kit.h"

#include "tests/kit/SandboxSessions.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QProcess>
#include <QThread>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#ifndef CORVELLE_BUILD_DIR_DEFAULT
#define CORVELLE_BUILD_DIR_DEFAULT ""
#endif

namespace kit {

QString buildDir()
{
    const QByteArray env = qgetenv("CORVELLE_BUILD_DIR");
    return env.isEmpty() ? QStringLiteral(CORVELLE_BUILD_DIR_DEFAULT) : QString::fromLocal8Bit(env);
}

QString bundleDir()
{
    return buildDir() + QStringLiteral("/Corvelle.app");
}

RunResult run(const QString& program, const QStringList& args, const QProcessEnvironment& env,
              int timeoutMs, const QString& workingDir)
{
    RunResult r;
    QProcess p;
    p.setProcessEnvironment(env);
    p.setStandardInputFile(QProcess::nullDevice());
    if (!workingDir.isEmpty())
        p.setWorkingDirectory(workingDir);
    p.start(program, args);
    // A program that cannot start is told by exitCode -1 and the reason in err; crashed and
    // timedOut stay false.
    if (!p.waitForStarted(10000)) {
        r.exitCode = -1;
        r.err = p.errorString().toUtf8();
        return r;
    }
    if (!p.waitForFinished(timeoutMs)) {
        r.timedOut = true;
        p.kill();
        // Reaps the killed process, so that its exit status and the output it wrote before the
        // kill can be read below.
        p.waitForFinished(5000);
    }
    r.out = p.readAllStandardOutput();
    r.err = p.readAllStandardError();
    r.crashed = p.exitStatus() == QProcess::CrashExit;
    r.exitCode = p.exitCode();
    return r;
}

bool waitUntil(const std::function<bool()>& cond, int timeoutMs)
{
    QElapsedTimer t;
    t.start();
    while (!cond()) {
        if (t.elapsed() > timeoutMs)
            return cond();
        QThread::msleep(10);
    }
    return true;
}

bool waitForSandboxSessions(const QString& runtimeDir)
{
    // sandboxSessionsEnded needs a folder that is not empty; without one there is no session to
    // wait for.
    if (runtimeDir.isEmpty())
        return true;
    return waitUntil([&runtimeDir] { return sandboxSessionsEnded(runtimeDir); }, 60000);
}

QByteArray readFile(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return f.readAll();
}

bool writeFile(const QString& path, const QByteArray& data, bool executable)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    // A link standing at the name is replaced, never written through: a
    // link to a system file (the system's Wine behind a runtime's bin/wine)
    // must never get a test's content.
    const QByteArray name = QFile::encodeName(path);
    struct stat st {};
    if (::lstat(name.constData(), &st) == 0 && S_ISLNK(st.st_mode))
        ::unlink(name.constData());
    // O_NOFOLLOW keeps the rule if a link comes back after the unlink: the open fails instead of
    // writing through it.
    const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0)
        return false;
    QFile f;
    // From here f closes fd; only when this open fails is it still ours to close.
    if (!f.open(fd, QIODevice::WriteOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return false;
    }
    bool ok = f.write(data) == data.size() && f.flush();
    // Going by the descriptor changes the file just written, whatever the name means by now. The
    // execute bits join those it has: 0644 becomes 0755.
    if (executable && ::fstat(fd, &st) == 0)
        ok = ::fchmod(fd, (st.st_mode & 07777) | 0111) == 0 && ok;
    f.close();
    return ok;
}

QList<QJsonObject> readJsonLines(const QString& path)
{
    QList<QJsonObject> out;
    // A line that does not parse still adds an empty object, so the count of calls stays right.
    for (const QByteArray& line : readFile(path).split('\n'))
        if (!line.trimmed().isEmpty())
            out << QJsonDocument::fromJson(line).object();
    return out;
}

bool waitsToWrite(qint64 task, int fd)
{
    // "<number> <argument 1> <argument 2> ...", the arguments in hex.
    const QList<QByteArray> call = readFile(QStringLiteral("/proc/%1/syscall").arg(task)).trimmed().split(' ');
    if (call.size() < 3)
        return false;  // running, or gone
    bool ok = false;
    const long number = call[0].toLong(&ok);
    if (!ok || (number != SYS_poll && number != SYS_ppoll))
        return false;
    // Both calls take the address of the pollfd array first and its length second. A length other
    // than 1 means that the task watches something else too.
    const quint64 address = call[1].toULongLong(&ok, 16);
    if (!ok || call[2].toULongLong(nullptr, 16) != 1)
        return false;
    const int memory = ::open(QStringLiteral("/proc/%1/mem").arg(task).toLocal8Bit().constData(), O_RDONLY | O_CLOEXEC);
    if (memory < 0)
        return false;
    pollfd watched{};
    // An offset in /proc/N/mem is an address in that task's memory.
    const bool read = ::pread(memory, &watched, sizeof watched, off_t(address)) == ssize_t(sizeof watched);
    ::close(memory);
    return read && watched.fd == fd && (watched.events & POLLOUT);
}

} // namespace kit
