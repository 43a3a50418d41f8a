#include "Clock.h"

#include "platform/TestSwitches.h"

#include <QCoreApplication>
#include <QCoroSignal>
#include <QCoroTimer>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <algorithm>
#include <charconv>
#include <cmath>

namespace {

Clock* g_installed = nullptr;

// How many times faster than real time the system clock runs: 1 but in
// end-to-end tests that ask for more.
double timeScale()
{
    static const double scale = [] {
        const QByteArray text = platform::switches::value(platform::switches::timeScale).trimmed().toLatin1();
        double value = 1;
        const auto [end, error] = std::from_chars(text.constBegin(), text.constEnd(), value);
        if (text.isEmpty() || error != std::errc() || end != text.constEnd() || !std::isfinite(value) || value < 1 ||
            value > 1000)
            return 1.0;
        return value;
    }();
    return scale;
}

// A real duration for a duration of the clock's time.
std::chrono::milliseconds realDuration(std::chrono::milliseconds duration)
{
    const double scale = timeScale();
    if (scale == 1.0)
        return duration;
    return std::chrono::milliseconds(static_cast<qint64>(std::ceil(static_cast<double>(duration.count()) / scale)));
}

class QtRepeatingTimer final : public RepeatingTimer {
public:
    QtRepeatingTimer(std::chrono::milliseconds interval, std::function<void()> fn, std::chrono::milliseconds tolerance)
    {
        m_timer.setInterval(interval);
        m_timer.setTimerType(tolerance.count() > 0 ? Qt::CoarseTimer : Qt::PreciseTimer);
        QObject::connect(&m_timer, &QTimer::timeout, std::move(fn));
        m_timer.start();
    }
    void stop() override { m_timer.stop(); }
    bool isActive() const override { return m_timer.isActive(); }

private:
    QTimer m_timer;
};

// One wake-up signal, shared by a sleeper and its waker.
class Wake : public QObject {
    Q_OBJECT
Q_SIGNALS:
    void fired(bool completed);
};

} // namespace

Clock& Clock::get()
{
    static SystemClock system;
    return g_installed ? *g_installed : system;
}

void Clock::install(Clock* clock)
{
    g_installed = clock;
}

QDateTime SystemClock::now() const
{
    const double scale = timeScale();
    if (scale == 1.0)
        return QDateTime::currentDateTimeUtc();
    // Runs faster from the moment it was first read.
    static const QDateTime start = QDateTime::currentDateTimeUtc();
    static const QElapsedTimer since = [] {
        QElapsedTimer t;
        t.start();
        return t;
    }();
    return start.addMSecs(static_cast<qint64>(static_cast<double>(since.elapsed()) * scale));
}

QCoro::Task<bool> SystemClock::sleep(std::chrono::milliseconds duration, QPointer<CancelToken> token)
{
    if (token && token->isCancelled())
        co_return false;
    // The cancellation, passed on by an object of the sleep's own (a token
    // may go away meanwhile), or nothing within the duration.
    Wake wake;
    if (token)
        QObject::connect(token.data(), &CancelToken::cancelled, &wake, [&wake] { Q_EMIT wake.fired(false); });
    const auto cancelled = co_await qCoro(&wake, &Wake::fired, realDuration(duration));
    co_return !cancelled.has_value();
}

std::unique_ptr<RepeatingTimer> SystemClock::every(std::chrono::milliseconds interval, std::function<void()> fn,
                                                   std::chrono::milliseconds tolerance)
{
    return std::make_unique<QtRepeatingTimer>(std::max(realDuration(interval), std::chrono::milliseconds(1)), std::move(fn),
                                              tolerance);
}

struct FakeClock::Waiter {
    QDateTime due;
    quint64 sequence = 0;
    std::chrono::milliseconds interval{0};   // > 0 for repeating timers
    std::function<void()> fn;                // timers
    Wake* wake = nullptr;                     // sleepers
    bool alive = true;
};

class FakeTimer final : public RepeatingTimer {
public:
    FakeTimer(FakeClock* clock, std::shared_ptr<FakeClock::Waiter> w) : m_clock(clock), m_waiter(std::move(w)) {}
    ~FakeTimer() override { stop(); }
    void stop() override
    {
        if (m_waiter)
            m_waiter->alive = false;
    }
    bool isActive() const override { return m_waiter && m_waiter->alive; }

private:
    QPointer<FakeClock> m_clock;
    std::shared_ptr<FakeClock::Waiter> m_waiter;
};

FakeClock::FakeClock(QDateTime start) : m_now(std::move(start)) {}

FakeClock::~FakeClock()
{
    if (g_installed == this)
        g_installed = nullptr;
}

QCoro::Task<bool> FakeClock::sleep(std::chrono::milliseconds duration, QPointer<CancelToken> token)
{
    if (token && token->isCancelled())
        co_return false;
    Wake wake;
    auto w = std::make_shared<Waiter>();
    w->due = m_now.addMSecs(duration.count());
    w->sequence = ++m_sequence;
    w->wake = &wake;
    m_waiters.push_back(w);
    if (token)
        QObject::connect(token.data(), &CancelToken::cancelled, &wake, [&wake] { Q_EMIT wake.fired(false); });
    const bool completed = co_await qCoro(&wake, &Wake::fired);
    w->alive = false;
    w->wake = nullptr;
    co_return completed;
}

std::unique_ptr<RepeatingTimer> FakeClock::every(std::chrono::milliseconds interval, std::function<void()> fn,
                                                 std::chrono::milliseconds)
{
    auto w = std::make_shared<Waiter>();
    w->due = m_now.addMSecs(interval.count());
    w->sequence = ++m_sequence;
    w->interval = std::max(interval, std::chrono::milliseconds(1));
    w->fn = std::move(fn);
    m_waiters.push_back(w);
    return std::make_unique<FakeTimer>(this, w);
}

int FakeClock::pending() const
{
    return static_cast<int>(std::count_if(m_waiters.begin(), m_waiters.end(),
                                          [](const auto& w) { return w->alive; }));
}

void FakeClock::advance(std::chrono::milliseconds by)
{
    const QDateTime end = m_now.addMSecs(by.count());
    for (;;) {
        std::erase_if(m_waiters, [](const auto& w) { return !w->alive; });
        auto next = std::min_element(m_waiters.begin(), m_waiters.end(), [](const auto& a, const auto& b) {
            return a->due != b->due ? a->due < b->due : a->sequence < b->sequence;
        });
        if (next == m_waiters.end() || (*next)->due > end)
            break;
        auto w = *next;
        m_now = std::max(m_now, w->due);
        if (w->interval.count() > 0) {
            w->due = w->due.addMSecs(w->interval.count());
            w->sequence = ++m_sequence;
            w->fn();
        } else {
            w->alive = false;
            if (w->wake)
                Q_EMIT w->wake->fired(true);
        }
        // Let the woken coroutines run up to their next suspension.
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents(QEventLoop::AllEvents);
    }
    m_now = end;
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents(QEventLoop::AllEvents);
}

#include "Clock.moc"
