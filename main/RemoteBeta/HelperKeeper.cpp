#include "RemoteBeta/HelperKeeper.h"

#include "Brand.h"
#include "Shell.h"
#include "platform/TestSwitches.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QCoroTimer>
#include <QSocketNotifier>
#include <QTimer>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace helperkeeper {

QString reaperPath()
{
    const QString bundle = Brand::bundlePath();
    if (bundle.isEmpty())
        return {};
    const QString path = bundle + QStringLiteral("/Contents/MacOS/reaper");
    const QFileInfo info(path);
    return info.isFile() && info.isExecutable() ? path : QString();
}

QCoro::Task<Kept> start(platform::SpawnOptions o)
{
    Kept kept;
    o.newSession = true;
    o.parentDeathSignal = SIGKILL;
    const QString reaper = reaperPath();
    if (reaper.isEmpty()) {
        static bool told = false;
        if (!told) {
            told = true;
            Shell::log(QStringLiteral("remote play: no reaper in this build; the helper's own children may outlive it"));
        }
        kept.process = platform::ChildProcess::start(o);
        if (kept.process->started())
            kept.programPid = kept.process->pid();
        else
            kept.process.reset();
        co_return kept;
    }
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0)
        co_return kept;
    QStringList arguments{QStringLiteral("--report"), QStringLiteral("3")};
    if (platform::switches::isSet(platform::switches::reaperWithoutNamespace))
        arguments << QStringLiteral("--no-namespace");
    arguments << QStringLiteral("--") << o.program;
    arguments += o.arguments;
    o.arguments = arguments;
    o.program = reaper;
    o.passDescriptors = {report[1]};
    kept.process = platform::ChildProcess::start(o);
    kept.underReaper = true;
    ::close(report[1]);
    if (!kept.process->started()) {
        ::close(report[0]);
        kept.process.reset();
        co_return kept;
    }
    // The reaper's word: the program's id, then "!<error>" when it could not
    // be started; the pipe closes when the program starts or gives up.
    QByteArray said;
    QElapsedTimer waited;
    waited.start();
    ::fcntl(report[0], F_SETFL, ::fcntl(report[0], F_GETFL) | O_NONBLOCK);
    {
        // Awaited on the descriptor, never by blocking the thread: the
        // notifier wakes the timer at the next turn, the timer also wakes
        // at the limit.
        QSocketNotifier notifier(report[0], QSocketNotifier::Read);
        QTimer wake;
        wake.setSingleShot(true);
        QObject::connect(&notifier, &QSocketNotifier::activated, &wake, [&notifier, &wake] {
            notifier.setEnabled(false);
            wake.start(0);
        });
        bool over = false;
        while (!over) {
            for (;;) {
                char buf[64];
                const ssize_t n = ::read(report[0], buf, sizeof buf);
                if (n < 0 && errno == EINTR)
                    continue;
                if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                    break;
                if (n <= 0 || said.size() > 256) {
                    over = true;
                    break;
                }
                said.append(buf, n);
            }
            const qint64 left = startLimitMs - waited.elapsed();
            if (over || left <= 0)
                break;
            notifier.setEnabled(true);
            wake.start(static_cast<int>(left));
            co_await wake;
        }
    }
    ::close(report[0]);
    const QList<QByteArray> lines = said.split('\n');
    bool ok = false;
    const qint64 pid = lines.value(0).toLongLong(&ok);
    if (ok && pid > 0)
        kept.programPid = pid;
    if (said.contains('!') || (!ok && waited.elapsed() < startLimitMs)) {
        // It could not be started: the reaper ends by itself, and nobody
        // counts it as started.
        endAll(kept);
        kept.process.reset();
        kept.programPid = 0;
    }
    co_return kept;
}

void endAll(const Kept& kept)
{
    endAll(kept.process, kept.underReaper, kept.programPid);
}

void endAll(const std::shared_ptr<platform::ChildProcess>& process, bool underReaper, qint64 programPid)
{
    if (!process || !process->isRunning())
        return;
    if (underReaper) {
        process->sendSignal(SIGHUP);
        return;
    }
    // Started directly in a session of its own: its process group goes with
    // it, while its id is still held (it has not been collected).
    if (programPid > 0)
        ::kill(-static_cast<pid_t>(programPid), SIGKILL);
    process->sendSignal(SIGKILL);
}

} // namespace helperkeeper
