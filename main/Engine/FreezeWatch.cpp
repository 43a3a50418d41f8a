#include "Engine/FreezeWatch.h"

#include "Clock.h"
#include "Engine/Engine.h"
#include "Engine/GameMonitor.h"
#include "Localisation.h"
#include "Paths.h"
#include "Settings.h"
#include "Shell.h"
#include "Text.h"

#include <QFile>
#include <QScopeGuard>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <fcntl.h>
#include <functional>
#include <linux/falloc.h>
#include <mutex>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// HangWatch writes a few bytes; anything larger is no report of it.
constexpr qint64 kHealthCap = 4096;
constexpr char kHealthName[] = "health.txt";
// The trim copies the kept end of the log in pieces of this size.
constexpr size_t kTrimChunk = 1024 * 1024;

std::atomic<bool> g_trimming{false};
// One trim of a file at a time: the monitor's and the support report's.
std::mutex g_trimMutex;

// A whole number: an optional sign, then decimal digits only; none when
// that is not what the text holds or it does not fit.
std::optional<qint64> wholeNumber(const QByteArray& text)
{
    const char* p = text.constBegin();
    const char* end = text.constEnd();
    bool negative = false;
    if (p != end && (*p == '+' || *p == '-')) {
        negative = *p == '-';
        ++p;
    }
    if (p == end || !std::all_of(p, end, [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    qint64 value = 0;
    const auto [last, error] = std::from_chars(p, end, value);
    if (error != std::errc() || last != end)
        return std::nullopt;
    return negative ? -value : value;
}

bool readAt(int fd, char* data, size_t size, qint64 offset, ssize_t& got)
{
    do {
        got = ::pread(fd, data, size, static_cast<off_t>(offset));
    } while (got < 0 && errno == EINTR);
    return got >= 0;
}

bool writeAt(int fd, const char* data, size_t size, qint64 offset)
{
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::pwrite(fd, data + done, size - done, static_cast<off_t>(offset) + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

qint64 sizeOf(int fd)
{
    struct stat st {};
    return ::fstat(fd, &st) == 0 ? static_cast<qint64>(st.st_size) : -1;
}

} // namespace

const QByteArray FreezeWatch::trimMarker = QByteArrayLiteral("[older lines removed]\n");

QString FreezeWatch::healthFile()
{
    return Engine::toolsFolder() + QLatin1Char('/') + QLatin1String(kHealthName);
}

void FreezeWatch::sessionStarted()
{
    m_warnedHours = 0;
    m_warnedMemory = false;
}

void FreezeWatch::warn(const QString& text, bool sessionNotice)
{
    m_monitor.engine().setNotice(text);
    if (sessionNotice)
        m_gameNotice = text;
    m_monitor.neighbours().warn(text);
}

void FreezeWatch::clearSessionNotice()
{
    Engine& engine = m_monitor.engine();
    if (m_gameNotice && engine.notice() == m_gameNotice)
        engine.setNotice(std::nullopt);
    m_gameNotice.reset();
}

// ---- freezes -------------------------------------------------------------------

std::optional<qint64> FreezeWatch::hungSeconds(const QString& report)
{
    if (!report.startsWith(QLatin1String("hung ")))
        return std::nullopt;
    return wholeNumber(report.mid(5).trimmed().toUtf8());
}

QCoro::Task<bool> FreezeWatch::checkHealth(MonitorPass pass)
{
    GameMonitor& monitor = m_monitor;
    Engine& engine = monitor.engine();
    const GameMonitor::Neighbours& neighbours = monitor.neighbours();
    // Read capped, as strict UTF-8, without following a link: a file that
    // is huge, a link, binary or cut short is no report.
    // The tools folder too is opened without following a link.
    const Engine::ToolsFolder tools(false);
    if (!tools)
        co_return false;
    const std::optional<QString> report = text::readUtf8FileAt(tools.fd(), kHealthName, kHealthCap);
    if (!report)
        co_return false;
    const std::optional<qint64> seconds = hungSeconds(*report);
    if (!seconds || *seconds < freezeSeconds)
        co_return false;
    ::unlinkat(tools.fd(), kHealthName, 0);

    const QDateTime now = Clock::get().now();
    const QString n = QString::number(*seconds);
    if (monitor.gameStartedAt().msecsTo(now) / 1000.0 <= freezeGraceSeconds) {
        Shell::log(QStringLiteral("MTGO windows unresponsive for ") + n + QStringLiteral("s while loading, not a freeze"));
        co_return false;
    }
    Shell::log(QStringLiteral("freeze detected: MTGO windows unresponsive for ") + n + QStringLiteral("s"));
    neighbours.track(QStringLiteral("freeze_detected"), {{QStringLiteral("seconds"), *seconds}});

    QList<QDateTime> recent;
    for (const QDateTime& at : m_freezeRestarts) {
        if (at.msecsTo(now) < restartWindowSeconds * 1000)
            recent.append(at);
    }
    if (!Settings::shared().autoRestartOnFreeze() || recent.size() > restartsInWindow) {
        warn(L(QStringLiteral("MTGO has stopped responding. Press Quit MTGO in this window and start it again.")), true);
        co_return false;
    }

    m_freezeRestarts = recent;
    m_freezeRestarts.append(now);
    warn(L(QStringLiteral("MTGO stopped responding, so we restarted it. Log in again to keep playing.")), false);
    neighbours.track(QStringLiteral("freeze_restarted"), {});
    monitor.setGameSeen(false);
    engine.setPhase(Phase::Kind::launching);
    engine.setStepText(L(QStringLiteral("Restarting MTGO…")));
    Shell::pkill(Paths::gameProcess);
    co_await GameMonitor::endWineServer();
    if (!pass.live())
        co_return true;
    co_await pass.monitor->pause();
    if (!pass.live())
        co_return true;
    pass.monitor->engine().startGame();
    co_return true;
}

// ---- long sessions ---------------------------------------------------------------

void FreezeWatch::checkLongSession()
{
    if (!Settings::shared().longSessionWarning())
        return;
    const qint64 seconds = std::max<qint64>(m_monitor.gameStartedAt().msecsTo(Clock::get().now()), 0) / 1000;
    const int hours = static_cast<int>(std::min<qint64>(seconds / 3600, INT_MAX));
    std::optional<QString> text;
    std::optional<double> resident;
    if (const std::optional<pid_t> game = Shell::pid(Paths::gameProcess))
        resident = Shell::residentGB(*game);
    if (resident && *resident >= memoryWarnGB && !m_warnedMemory) {
        m_warnedMemory = true;
        text = L(QStringLiteral("MTGO is using %@ GB of memory. Restart it between matches to avoid slowdowns and crashes."),
                 {QString::asprintf("%.1f", *resident)});
    } else {
        if (hours < sessionWarnHours || hours / sessionWarnHours <= m_warnedHours)
            return;
        m_warnedHours = hours / sessionWarnHours;
        text = L(QStringLiteral("MTGO has been running for %d hours. The longer it runs, the more memory it uses, so "
                                "restart it between events to avoid slowdowns and crashes."),
                 {hours});
    }
    Shell::log(QStringLiteral("long-session warning shown"));
    m_monitor.neighbours().track(QStringLiteral("long_session_warning"), {{QStringLiteral("hours"), hours}});
    warn(*text, true);
}

// ---- helper tools ------------------------------------------------------------------

void FreezeWatch::startHangWatch()
{
    startTool(QStringLiteral("HangWatch"), true);
}

void FreezeWatch::startWindowPlace()
{
    if (Settings::shared().rememberWindow())
        startTool(QStringLiteral("WinPlace"), false);
}

QCoro::Task<> FreezeWatch::startTool(QString name, bool clearHealth)
{
    QPointer<Engine> engine(&m_monitor.engine());
    const bool built = co_await engine->ensureTool(name);
    // A tool that could not be built is not started; its build logged why.
    if (!built || !engine)
        co_return;
    if (clearHealth) {
        const Engine::ToolsFolder tools(false);
        if (tools)
            ::unlinkat(tools.fd(), kHealthName, 0);
    }
    // It lives in the game's Wine session and ends with it.
    const QStringList args{QStringLiteral("C:\\mtgo-tools\\") + name + QStringLiteral(".exe")};
    Shell::spawnWine(args, Shell::wineEnv());
}

// ---- the trace log -----------------------------------------------------------------

namespace {

std::function<void(const char*)> g_trimHook;

void trimReached(const char* point)
{
    if (g_trimHook)
        g_trimHook(point);
}

enum class Collapse { done, failed, unsupported };

// Someone else cut the log short while it was trimmed: said once, and the
// trim reports that it did not trim.
bool cutMeanwhile()
{
    Shell::log(QStringLiteral("trace log: cut short by another program while it was trimmed; left as it is"));
    return false;
}

// Drops the head of the log in one call where the file system can
// (FALLOC_FL_COLLAPSE_RANGE: ext4, XFS), on its block boundaries, then puts
// the marker over the first bytes left. The kernel shifts the rest under
// the file's lock, so a writer appending meanwhile loses nothing. What is
// left is the marker and at least the last keepBytes (less than a block
// more).
Collapse collapseHead(int fd, qint64 size, qint64 keepBytes, const QByteArray& marker)
{
    struct statfs fs {};
    if (::fstatfs(fd, &fs) != 0 || fs.f_bsize <= 0)
        return Collapse::unsupported;
    const qint64 block = static_cast<qint64>(fs.f_bsize);
    const qint64 cut = (size - keepBytes - marker.size()) / block * block;
    if (cut <= 0)
        return Collapse::unsupported;
    trimReached("sized");
    if (::fallocate(fd, FALLOC_FL_COLLAPSE_RANGE, 0, static_cast<off_t>(cut)) != 0) {
        const int error = errno;
        // A file cut short meanwhile no longer reaches past the range.
        if (sizeOf(fd) < size) {
            cutMeanwhile();
            return Collapse::failed;
        }
        if (error == EOPNOTSUPP || error == ENOSYS || error == EINVAL)
            return Collapse::unsupported;
        Shell::log(QStringLiteral("trace log: could not drop its head (%1)").arg(error));
        return Collapse::failed;
    }
    trimReached("ending");
    const qint64 left = size - cut;
    // Someone else cut the file short since: the marker would stand alone
    // or on someone else's bytes.
    if (sizeOf(fd) < left) {
        cutMeanwhile();
        return Collapse::failed;
    }
    if (!writeAt(fd, marker.constData(), static_cast<size_t>(marker.size()), 0))
        return Collapse::failed;
    // Appending only makes it longer: a shorter file was cut meanwhile.
    if (sizeOf(fd) < left) {
        cutMeanwhile();
        return Collapse::failed;
    }
    return Collapse::done;
}

// Whether the first bytes of the file are the marker.
bool startsWithMarker(int fd, const QByteArray& marker)
{
    QByteArray head(marker.size(), '\0');
    ssize_t got = 0;
    return readAt(fd, head.data(), static_cast<size_t>(head.size()), 0, got) && got == head.size() && head == marker;
}

// Whether the first size bytes of the file are all zero.
bool onlyZeros(int fd, qint64 size, std::vector<char>& chunk)
{
    for (qint64 at = 0; at < size;) {
        ssize_t got = 0;
        if (!readAt(fd, chunk.data(), static_cast<size_t>(std::min<qint64>(size - at, static_cast<qint64>(chunk.size()))), at, got)
            || got <= 0)
            return false;
        if (!std::all_of(chunk.begin(), chunk.begin() + got, [](char c) { return c == 0; }))
            return false;
        at += got;
    }
    return true;
}

} // namespace

void FreezeWatch::setTrimHookForTests(std::function<void(const char*)> hook)
{
    g_trimHook = std::move(hook);
}

bool FreezeWatch::trimLog(const QString& path, qint64 maxBytes, qint64 keepBytes)
{
    const std::lock_guard lock(g_trimMutex);
    // Never through a link, never a pipe or a device.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    const auto closeFd = qScopeGuard([fd] { ::close(fd); });
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= maxBytes || keepBytes < 0)
        return false;

    switch (collapseHead(fd, static_cast<qint64>(st.st_size), keepBytes, trimMarker)) {
    case Collapse::done:
        return true;
    case Collapse::failed:
        return false;
    case Collapse::unsupported:
        break;
    }

    // Elsewhere the kept end moves forward to just after the marker, piece
    // by piece; the writer appends (O_APPEND) beyond the end of the file,
    // which is always past what is copied, so its lines are carried along
    // until the end is reached. Lines appended between the last look at the
    // size and the cut at the end are lost: only the kernel call above
    // closes that gap.
    qint64 from = static_cast<qint64>(st.st_size) - keepBytes;
    qint64 to = trimMarker.size();
    if (from < to)
        return false;
    trimReached("sized");
    if (!writeAt(fd, trimMarker.constData(), static_cast<size_t>(trimMarker.size()), 0))
        return false;
    std::vector<char> chunk(kTrimChunk);
    for (;;) {
        ssize_t got = 0;
        if (!readAt(fd, chunk.data(), chunk.size(), from, got))
            return false;
        // A file that someone else cut short meanwhile is left as it is:
        // writing on would leave a run of zeros before the writer's lines.
        const qint64 size = sizeOf(fd);
        if (size < from + got)
            return cutMeanwhile();
        if (got == 0) {
            // Lines appended since the read are carried along too.
            if (size > from)
                continue;
            break;
        }
        if (!writeAt(fd, chunk.data(), static_cast<size_t>(got), to))
            return false;
        from += got;
        to += got;
    }
    trimReached("ending");
    if (::ftruncate(fd, static_cast<off_t>(to)) != 0)
        return false;
    // A file cut short by someone else just before the cut above was made
    // longer by it, with zeros: then it did not trim, and the zeros go
    // again unless a writer has appended after them.
    if (!startsWithMarker(fd, trimMarker)) {
        if (sizeOf(fd) == to && onlyZeros(fd, to, chunk))
            ::ftruncate(fd, 0);
        return cutMeanwhile();
    }
    return true;
}

void FreezeWatch::trimTraceLogInBackground(const QString& path)
{
    if (g_trimming.exchange(true))
        return;
    std::thread([path] {
        trimLog(path, Engine::traceLogMaxBytes, traceLogKeepBytes);
        g_trimming = false;
    }).detach();
}

bool FreezeWatch::trimRunning()
{
    return g_trimming.load();
}
