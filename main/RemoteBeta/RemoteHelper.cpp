// The helper's life: where it comes from, its start, its ticket, its end
// and restart, its stop, the device-link watch.

#include "RemoteBeta/RemoteHelper.h"

#include "Analytics.h"
#include "Brand.h"
#include "Engine/Engine.h"
#include "Localisation.h"
#include "Paths.h"
#include "Protected/Sandbox.h"
#include "RemoteBeta/HelperFolder.h"
#include "RemoteBeta/HelperKeeper.h"
#include "RemoteBeta/StayAwake.h"
#include "Settings.h"
#include "Shell.h"
#include "Watchers/LinkDoor.h"
#include "common/Files.h"
#include "common/Threads.h"
#include "platform/ChildProcess.h"
#include "platform/SystemInfo.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSocketNotifier>
#include <QTimer>
#include <QUuid>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <deque>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {
RemoteHelper* g_helper = nullptr;
RemoteHelper::TicketSource g_ticketSource;
const QString kApprovedKey = QStringLiteral("remoteApproved");
const char kHelperVariable[] = "CORVELLE_REMOTE_HELPER";
const char kSigVariable[] = "CORVELLE_REMOTE_SIG";
// Read from the pipe at most this much per wake, so a flood of output
// never holds the main thread for long.
constexpr qsizetype kReadChunk = 64 * 1024;
// After the helper ended, at most this much more of its output is read (a
// process it left behind may keep the pipe open and full).
constexpr qsizetype kAfterEnd = 1024 * 1024;

bool isExecutableFile(const QString& path)
{
    const QFileInfo info(path);
    return info.isFile() && info.isExecutable();
}
} // namespace

// One helper process: its output pipe, the log it is appended to, the
// part of a line still waiting for its line feed, and the lines read but
// not yet handled.
struct RemoteHelper::Run {
    std::shared_ptr<platform::ChildProcess> process;
    int pipe = -1;
    int log = -1;
    std::unique_ptr<QSocketNotifier> notifier;
    HelperLines lines;
    std::deque<QString> backlog;
    qsizetype backlogBytes = 0;
    // The next share of the backlog, on a later turn of the event loop.
    QTimer nextTurn;
    bool atEnd = false;      // the pipe has given its last byte
    bool ended = false;      // the process has ended
    bool pumping = false;    // its lines are being handled
    qsizetype readAfterEnd = 0;

    ~Run()
    {
        notifier.reset();
        if (pipe >= 0)
            ::close(pipe);
        if (log >= 0)
            ::close(log);
    }
};

RemoteHelper& RemoteHelper::shared()
{
    if (!g_helper)
        g_helper = new RemoteHelper();
    return *g_helper;
}

RemoteHelper::~RemoteHelper() = default;

void RemoteHelper::resetForTests()
{
    delete g_helper;
    g_helper = nullptr;
}

void RemoteHelper::setTicketSourceForTests(TicketSource source)
{
    g_ticketSource = std::move(source);
}

bool RemoteHelper::approvedBefore() const
{
    return userDefaults().value(kApprovedKey, false).toBool();
}

bool RemoteHelper::systemSupported()
{
    return platform::isOperatingSystemAtLeast(platform::OperatingSystemVersion{14, 2, 0});
}

std::optional<QString> RemoteHelper::bundledHelper()
{
    if (qEnvironmentVariableIsSet(kHelperVariable)) {
        const QString named = qEnvironmentVariable(kHelperVariable);
        if (!named.isEmpty() && isExecutableFile(named))
            return named;
    }
    const QString resources = Brand::resourcesPath();
    if (!resources.isEmpty()) {
        const QString shipped = resources + QStringLiteral("/remote/quorrin");
        if (isExecutableFile(shipped))
            return shipped;
    }
    return std::nullopt;
}

QString RemoteHelper::ticketFile()
{
    return Paths::support() + QStringLiteral("/.remote-ticket");
}

QString RemoteHelper::remoteFolder()
{
    return Paths::support() + QStringLiteral("/remote");
}

QString RemoteHelper::stopReasonFile()
{
    return remoteFolder() + QStringLiteral("/stop-reason");
}

QString RemoteHelper::reportFile()
{
    return remoteFolder() + QStringLiteral("/device-report.txt");
}

QString RemoteHelper::logFile()
{
    return Paths::logs() + QStringLiteral("/remote.log");
}

void RemoteHelper::setRunning(bool on)
{
    m_running = on;
    StayAwake::update();
}

void RemoteHelper::setNote(std::optional<QString> note)
{
    m_note = std::move(note);
    Q_EMIT changed();
}

void RemoteHelper::setShowAccessIntro(bool on)
{
    if (m_showAccessIntro == on)
        return;
    m_showAccessIntro = on;
    Q_EMIT changed();
}

qint64 RemoteHelper::helperPid() const
{
    return m_process ? m_helperPid : 0;
}

QCoro::Task<std::optional<QString>> RemoteHelper::fetchTicket()
{
    if (g_ticketSource) {
        auto task = g_ticketSource();
        co_return co_await std::move(task);
    }
    auto task = Engine::shared().remoteTicket();
    co_return co_await std::move(task);
}

QCoro::Task<std::optional<QString>> RemoteHelper::prepareHelper()
{
    const std::optional<QString> shipped = bundledHelper();
    if (!shipped)
        co_return std::nullopt;
    if (qEnvironmentVariableIsSet(kHelperVariable))
        co_return shipped;
    // Comparing a large helper folder takes a while: off the main thread.
    const QString from = QFileInfo(*shipped).absolutePath();
    const QString to = remoteFolder();
    const QString name = QFileInfo(*shipped).fileName();
    auto work = common::inThreadPool([from, to, name] { return helperfolder::mirror(from, to, name); });
    co_return co_await std::move(work);
}

void RemoteHelper::startByPlayer()
{
    start(true);   // not awaited: the task goes on by itself
}

QCoro::Task<> RemoteHelper::start(bool byPlayer)
{
    if (m_running)
        co_return;
    if (!systemSupported()) {
        setNote(L(QStringLiteral("Remote Play needs macOS 14.2 or later.")));
        co_return;
    }
    const quint64 generation = m_generation;
    if (m_startingGeneration == generation)
        co_return;   // a start of this generation is under way
    m_startingGeneration = generation;
    QPointer<RemoteHelper> self(this);
    // Whatever way this start ends, it no longer counts as under way (unless
    // a newer start has taken its place meanwhile).
    struct Done {
        QPointer<RemoteHelper> self;
        quint64 generation;
        ~Done()
        {
            if (self && self->m_startingGeneration == generation)
                self->m_startingGeneration.reset();
        }
    } done{self, generation};
    // A stop while this start waited, or the helper started meanwhile, ends
    // it.
    const auto stale = [&] { return !self || self->m_generation != generation || self->m_running; };

    auto ticketTask = fetchTicket();
    const std::optional<QString> ticket = co_await std::move(ticketTask);
    if (stale())
        co_return;
    auto prepared = prepareHelper();
    const std::optional<QString> helper = co_await std::move(prepared);
    if (stale())
        co_return;
    if (!helper) {
        setNote(L(QStringLiteral("Remote Play isn't included in this build.")));
        co_return;
    }
    if (Paths::engine() != WineEngine::arm64 || !Sandbox::profile()) {
        setNote(L(QStringLiteral("Remote Play works only with the Apple silicon engine.")));
        co_return;
    }
    if (!ticket) {
        setNote(L(QStringLiteral("Remote Play couldn't start.")));
        co_return;
    }
    auto access = screenAccess(byPlayer);
    const bool allowed = co_await std::move(access);
    if (stale() || !allowed)
        co_return;
    writeTicket(*ticket);
    auto launched = launch(*helper);
    const bool started = co_await std::move(launched);
    // Stopped while the reaper reported: the stop's state stands (the
    // helper this start began has been ended, the ticket is the stop's
    // business).
    if (started || stale())
        co_return;
    QFile::remove(ticketFile());
    setNote(L(QStringLiteral("Remote Play couldn't start.")));
}

QCoro::Task<bool> RemoteHelper::launch(QString helper)
{
    QPointer<RemoteHelper> self(this);
    const quint64 generation = m_generation;
    platform::Environment env = platform::currentEnvironment();
    env[QStringLiteral("IPAD_SIG")] =
        qEnvironmentVariableIsSet(kSigVariable)
            ? qEnvironmentVariable(kSigVariable)
            : QStringLiteral("wss://") + Brand::infoString(QStringLiteral("MTGORemoteHost")) + QStringLiteral("/sig");
    env[QStringLiteral("IPAD_EMAIL")] = Engine::shared().accountEmail();
    env[QStringLiteral("IPAD_TICKET_FILE")] = ticketFile();
    env[QStringLiteral("IPAD_SANDBOX")] = Sandbox::profile().value_or(QString());
    env[QStringLiteral("IPAD_PREFIX")] = Paths::prefix();
    env[QStringLiteral("IPAD_SUPPORT")] = Paths::support();
    env[QStringLiteral("IPAD_RTC")] = QStringLiteral("1");
    if (userDefaults().value(QStringLiteral("remoteHiddenDisplay"), false).toBool())
        env[QStringLiteral("IPAD_HIDDEN")] = QStringLiteral("1");
    env[QStringLiteral("IPAD_NOMUTE")] = QStringLiteral("1");

    // Standard output and standard error share one pipe; its write end is
    // the only descriptor the helper inherits besides the null input.
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        co_return false;
    ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);

    // Never open to others whatever the umask, and never written through a
    // link planted at the log's name.
    common::makeFolders(Paths::logs(), 0755);
    auto run = std::make_unique<Run>();
    run->pipe = fds[0];
    run->log = common::openLogForAppend(logFile());

    platform::SpawnOptions o;
    o.program = helper;
    o.workingDirectory = QFileInfo(helper).absolutePath();
    o.environment = env;
    o.stdinFd = platform::kNullDevice;
    o.stdoutFd = fds[1];
    o.stderrFd = fds[1];
    o.closeOtherDescriptors = true;
    // Under the reaper: the helper and all it starts end with it, with a
    // stop and with the launcher, whatever it does with signals and
    // sessions.
    // Started before the first await: the helper holds its own copy of the
    // write end from here on.
    auto starting = helperkeeper::start(o);
    ::close(fds[1]);
    const helperkeeper::Kept kept = co_await std::move(starting);
    if (!kept.started())
        co_return false;
    if (!self || self->m_generation != generation || self->m_running) {
        // A stop (or another start) came while the reaper reported: this
        // helper and all it started end now, unseen.
        helperkeeper::endAll(kept);
        co_return false;
    }
    run->process = kept.process;

    Run* raw = run.get();
    run->notifier = std::make_unique<QSocketNotifier>(raw->pipe, QSocketNotifier::Read);
    connect(run->notifier.get(), &QSocketNotifier::activated, this, [this, raw] { readOutput(raw); });
    run->nextTurn.setSingleShot(true);
    run->nextTurn.setInterval(0);
    connect(&run->nextTurn, &QTimer::timeout, this, [this, raw] { pumpOutput(raw); });
    connect(run->process.get(), &platform::ChildProcess::finished, this, [this, raw] { helperEnded(raw); });
    // Its end may have been collected while the report was awaited, before
    // anyone listened: it is taken in at the next turn all the same.
    if (!run->process->isRunning())
        QMetaObject::invokeMethod(this, [this, raw] { helperEnded(raw); }, Qt::QueuedConnection);
    // One that has already ended is still reported: its descriptor reads
    // as ended at the next turn of the event loop.
    m_runs.push_back(std::move(run));

    m_process = raw->process;
    m_helperPid = kept.programPid;
    m_underReaper = kept.underReaper;
    setRunning(true);
    m_note.reset();
    m_approved = false;
    m_pairNumber.reset();
    watchLink();
    m_startedAt = Clock::get().now();
    Analytics::shared().track(QStringLiteral("remote_started"),
                              Props{{QStringLiteral("keep_on"), Settings::shared().keepRemoteOn()},
                                    {QStringLiteral("paired_before"), approvedBefore()},
                                    {QStringLiteral("game_running"),
                                     Engine::shared().phase().is(Phase::Kind::running)}});
    m_timer = Clock::get().every(std::chrono::seconds(renewalSeconds), [this] { renew(); });
    Q_EMIT changed();
    co_return true;
}

void RemoteHelper::writeTicket(const QString& ticket)
{
    // A secret: created owner-only from its first byte (never widened and
    // narrowed afterwards), then put in place in one step.
    common::makeFolders(Paths::support(), 0755);
    const QByteArray target = QFile::encodeName(ticketFile());
    const QByteArray staging = QFile::encodeName(Paths::support() + QStringLiteral("/.remote-ticket-") +
                                                 QUuid::createUuid().toString(QUuid::WithoutBraces));
    const int fd = ::open(staging.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    const bool written = common::writeAll(fd, ticket.toUtf8()) && ::fsync(fd) == 0;
    const bool closed = ::close(fd) == 0;
    if (!written || !closed || ::rename(staging.constData(), target.constData()) != 0)
        ::unlink(staging.constData());
}

void RemoteHelper::renew()
{
    renewNow(m_generation);
}

QCoro::Task<> RemoteHelper::renewNow(quint64 generation)
{
    QPointer<RemoteHelper> self(this);
    auto task = fetchTicket();
    const std::optional<QString> ticket = co_await std::move(task);
    // A ticket that arrives after a stop is not written.
    if (!self || self->m_generation != generation || !self->m_process || !ticket)
        co_return;
    self->writeTicket(*ticket);
}

// ---- output ----------------------------------------------------------------

void RemoteHelper::readOutput(Run* run)
{
    if (run->backlogBytes < outputBacklogBytes)
        readChunk(run);
    pumpOutput(run);
}

bool RemoteHelper::readChunk(Run* run)
{
    char buf[kReadChunk];
    ssize_t n;
    do
        n = ::read(run->pipe, buf, sizeof buf);
    while (n < 0 && errno == EINTR);
    if (n <= 0) {
        // End of output, or nothing more now. At the end an unfinished last
        // line is a line all the same, whether the helper's end is known yet
        // or not (the output can end first).
        if (n == 0 && !run->atEnd) {
            run->atEnd = true;
            for (QString& line : run->lines.finish()) {
                run->backlogBytes += line.size();
                run->backlog.push_back(std::move(line));
            }
        }
        return false;
    }
    if (run->ended)
        run->readAfterEnd += n;
    if (run->log >= 0)
        common::writeAll(run->log, buf, n);
    for (QString& line : run->lines.feed(buf, n)) {
        run->backlogBytes += line.size();
        run->backlog.push_back(std::move(line));
    }
    if (const int overlong = run->lines.takeOverlong())
        logFromOutput(QStringLiteral("remote play: %1 line(s) of the helper over %2 bytes left unread")
                          .arg(overlong)
                          .arg(HelperLines::maxLine));
    return true;
}

// Handles a share of the lines waiting: at most linesPerTurn of them and
// for at most turnBudgetMs, so a flood of output never holds the main
// thread; the rest on the next turn. While much is waiting the pipe is not
// read, and the helper waits on its writes.
void RemoteHelper::pumpOutput(Run* run)
{
    if (run->pumping)
        return;   // called again from inside a line's effect: the outer call goes on
    run->pumping = true;
    const auto begin = std::chrono::steady_clock::now();
    const auto budget = std::chrono::milliseconds(turnBudgetMs);
    int handled = 0;
    for (;;) {
        if (handled >= linesPerTurn || std::chrono::steady_clock::now() - begin >= budget)
            break;
        if (run->backlog.empty()) {
            if (!run->ended || run->atEnd)
                break;
            // The helper has ended: what it left in the pipe is read now,
            // without waiting for more.
            if (run->readAfterEnd >= kAfterEnd || !readChunk(run)) {
                run->atEnd = true;
                for (QString& line : run->lines.finish()) {
                    run->backlogBytes += line.size();
                    run->backlog.push_back(std::move(line));
                }
            }
            continue;
        }
        const QString line = std::move(run->backlog.front());
        run->backlog.pop_front();
        run->backlogBytes -= line.size();
        ++handled;
        // Only the current helper's lines count; an old one's are only
        // logged. A line may stop the helper (a start request that fails):
        // the rest is then only logged too.
        if (m_process && run->process == m_process)
            read(line);
    }
    run->pumping = false;
    if (run->notifier)
        run->notifier->setEnabled(!run->atEnd && run->backlogBytes < outputBacklogBytes);
    if (!run->backlog.empty() || (run->ended && !run->atEnd))
        run->nextTurn.start();
    else if (run->ended)
        finishEnded(run);   // the last thing: the run goes
}

// ---- the end ---------------------------------------------------------------

void RemoteHelper::helperEnded(Run* run)
{
    auto it = std::find_if(m_runs.begin(), m_runs.end(), [run](const auto& r) { return r.get() == run; });
    if (it == m_runs.end() || run->ended)
        return;   // already handled
    // What it printed last is read before anything else changes, a share
    // per turn like the rest; the end is taken in when all of it was.
    run->ended = true;
    run->notifier.reset();
    pumpOutput(run);
}

void RemoteHelper::finishEnded(Run* run)
{
    auto it = std::find_if(m_runs.begin(), m_runs.end(), [run](const auto& r) { return r.get() == run; });
    if (it == m_runs.end())
        return;
    const std::shared_ptr<platform::ChildProcess> process = run->process;
    disconnect(process.get(), nullptr, this, nullptr);
    m_runs.erase(it);   // closes the pipe and the log

    if (!m_process || process != m_process)
        return;   // an old helper: the current one is not touched
    const int status = process->exitStatus();
    m_timer.reset();
    noteLink(false, QStringLiteral("stopped"));
    m_linkTimer.reset();
    m_ipadConnected = false;
    m_process.reset();
    setRunning(false);
    m_pairNumber.reset();
    m_approved = false;
    // It ended by itself: its ticket goes with it (a restart writes a new
    // one).
    QFile::remove(ticketFile());
    Q_EMIT changed();

    if (!Settings::shared().protectedMode())
        return;
    const QDateTime now = Clock::get().now();
    m_restarts.erase(std::remove_if(m_restarts.begin(), m_restarts.end(),
                                    [&](const QDateTime& t) { return t.secsTo(now) >= restartWindowSeconds; }),
                     m_restarts.end());
    if (m_restarts.size() >= maxRestarts) {
        Shell::log(QStringLiteral("remote play: the helper ended (%1) too often, not starting it again").arg(status));
        setNote(L(QStringLiteral(
            "Remote Play stopped because its helper kept closing. Turn it off and on to try again.")));
        return;
    }
    m_restarts.append(now);
    Shell::log(QStringLiteral("remote play: the helper ended (%1), starting it again").arg(status));
    restartAfterPause(m_generation);
}

QCoro::Task<> RemoteHelper::restartAfterPause(quint64 generation)
{
    QPointer<RemoteHelper> self(this);
    auto pause = Clock::get().sleep(1s);
    co_await std::move(pause);
    // A stop or the switch turned off during the pause: nothing starts.
    if (!self || self->m_generation != generation || !Settings::shared().protectedMode())
        co_return;
    auto task = self->start(false);
    co_await std::move(task);
}

// ---- stop ------------------------------------------------------------------

void RemoteHelper::stop(const std::optional<QString>& why)
{
    ++m_generation;
    m_startingGeneration.reset();
    if (m_process) {
        const qint64 minutes = m_startedAt ? m_startedAt->secsTo(Clock::get().now()) / 60 : 0;
        Analytics::shared().track(QStringLiteral("remote_stopped"),
                                  Props{{QStringLiteral("why"), why.value_or(QStringLiteral("other"))},
                                        {QStringLiteral("minutes"), minutes}});
    }
    if (why && m_process)
        common::writeAtomically(stopReasonFile(), why->toUtf8());
    else
        QFile::remove(stopReasonFile());
    m_accessTimer.reset();
    if (m_needsScreenAccess) {
        m_needsScreenAccess = false;
        m_note.reset();
    }
    m_timer.reset();
    noteLink(false, QStringLiteral("stopped"));
    m_linkTimer.reset();
    m_ipadConnected = false;
    if (m_process) {
        // The reaper passes it on to the helper.
        m_process->sendSignal(SIGTERM);
        killIfStillRunning(m_process, m_underReaper, m_helperPid);
        m_process.reset();
    }
    setRunning(false);
    m_pairNumber.reset();
    m_approved = false;
    QFile::remove(ticketFile());
    Q_EMIT changed();
}

QCoro::Task<> RemoteHelper::killIfStillRunning(std::shared_ptr<platform::ChildProcess> process, bool underReaper,
                                               qint64 helperPid)
{
    // Wakes early when the process ends.
    QPointer<CancelToken> ended = new CancelToken();
    connect(process.get(), &platform::ChildProcess::finished, ended.data(), &CancelToken::cancel);
    if (process->isRunning()) {
        auto pause = Clock::get().sleep(std::chrono::seconds(killAfterSeconds), ended);
        co_await std::move(pause);
    }
    if (process->isRunning()) {
        Shell::log(QStringLiteral("remote play: the helper did not end within %1 s of SIGTERM, killing it")
                       .arg(killAfterSeconds));
        // The helper and everything it started.
        helperkeeper::endAll(process, underReaper, helperPid);
    }
    if (ended)
        ended->deleteLater();
}

bool RemoteHelper::showOnMac()
{
    if (!m_process || !m_process->isRunning())
        return false;
    return m_process->sendSignal(SIGUSR1);
}

// ---- device link -----------------------------------------------------------

void RemoteHelper::watchLink()
{
    m_linkTimer.reset();
    m_ipadConnected = false;
    // Resolved once per start: the prefix's real path does not change while
    // the helper runs, and resolving it every second was most of what a
    // quiet helper cost.
    m_flagPath = QFile::encodeName(LinkDoor::ipadFlag());
    m_linkTimer = Clock::get().every(1s, [this] { checkLink(); });
}

void RemoteHelper::checkLink()
{
    struct stat st{};
    bool connected = false;
    if (::lstat(m_flagPath.constData(), &st) == 0) {
        const qint64 modified = qint64(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
        // A time in the future counts as fresh.
        connected = Clock::get().nowMs() - modified < 5000;
    }
    if (connected == m_ipadConnected)
        return;
    m_ipadConnected = connected;
    noteLink(connected, QStringLiteral("dropped"));
    Q_EMIT changed();
}

void RemoteHelper::noteLink(bool on, const QString& why)
{
    if (on) {
        if (m_connectedAt)
            return;
        m_connectedAt = Clock::get().now();
        m_pathCounted = false;
        Analytics::shared().track(QStringLiteral("remote_ipad_connected"),
                                  Props{{QStringLiteral("playing"), Engine::shared().phase().is(Phase::Kind::running)}});
        return;
    }
    if (!m_connectedAt)
        return;
    const qint64 minutes = m_connectedAt->secsTo(Clock::get().now()) / 60;
    m_connectedAt.reset();
    Analytics::shared().track(QStringLiteral("remote_ipad_disconnected"),
                              Props{{QStringLiteral("minutes"), minutes}, {QStringLiteral("why"), why}});
}

// ---- preview ---------------------------------------------------------------

void RemoteHelper::preview(bool running, const std::optional<QString>& pair, bool needsAccess, bool approved, bool ipad)
{
    m_approved = approved;
    m_ipadConnected = ipad;
    userDefaults().setValue(kApprovedKey, approved);
    m_accessAsked = needsAccess;
    setRunning(running);
    m_pairNumber = pair;
    m_needsScreenAccess = needsAccess;
    if (needsAccess)
        m_note = L(QStringLiteral("Remote Play shows the MTGO window on your device. For that, allow Corvelle to "
                                  "record the screen in System Settings, then open Corvelle again."));
    else
        m_note.reset();
    Q_EMIT changed();
}

void RemoteHelper::previewApprovedBefore(bool approved)
{
    userDefaults().setValue(kApprovedKey, approved);
    Q_EMIT changed();
}
