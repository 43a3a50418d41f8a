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
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// HangWatch writes a few bytes; anything larger is no report of it.
constexpr qint64 kHealthCap = 4096;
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
    return Engine::toolsFolder() + QStringLiteral("/health.txt");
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
    const std::optional<QString> report = text::readUtf8File(healthFile(), kHealthCap);
    if (!report)
        co_return false;
    const std::optional<qint64> seconds = hungSeconds(*report);
    if (!seconds || *seconds < freezeSeconds)
        co_return false;
    QFile::remove(healthFile());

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
    if (clearHealth)
        QFile::remove(healthFile());
    // It lives in the game's Wine session and ends with it.
    const QStringList args{QStringLiteral("C:\\mtgo-tools\\") + name + QStringLiteral(".exe")};
    Shell::spawnWine(args, Shell::wineEnv());
}

// ---- the trace log -----------------------------------------------------------------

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

    // The kept end moves forward to just after the marker, piece by piece;
    // the writer appends (O_APPEND) beyond the end of the file, which is
    // always past what is copied, so its lines are carried along until the
    // end is reached.
    qint64 from = static_cast<qint64>(st.st_size) - keepBytes;
    qint64 to = trimMarker.size();
    if (from < to || !writeAt(fd, trimMarker.constData(), static_cast<size_t>(trimMarker.size()), 0))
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
            return false;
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
    return ::ftruncate(fd, static_cast<off_t>(to)) == 0;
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
