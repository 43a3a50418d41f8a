#pragma once
// Time for everything that waits or repeats. The launcher runs on the system
// clock; component tests install a FakeClock and move time by hand, so a
// test can run an hour of timers in a millisecond.

#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QCoroTask>

#include <chrono>
#include <functional>
#include <memory>

// A flag a waiting coroutine can be woken by. QCoro tasks cannot be
// cancelled from outside; work that must be abandonable checks one of these
// after every suspension.
class CancelToken : public QObject {
    Q_OBJECT
public:
    bool isCancelled() const { return m_cancelled; }
    void cancel()
    {
        if (m_cancelled)
            return;
        m_cancelled = true;
        Q_EMIT cancelled();
    }
Q_SIGNALS:
    void cancelled();

private:
    bool m_cancelled = false;
};

// A repeating timer; stops when destroyed.
class RepeatingTimer {
public:
    virtual ~RepeatingTimer() = default;
    virtual void stop() = 0;
    virtual bool isActive() const = 0;
};

class Clock : public QObject {
    Q_OBJECT
public:
    // The clock in force: the system clock unless a test installed another.
    static Clock& get();
    // Installs a clock (tests); nullptr restores the system clock.
    static void install(Clock* clock);

    virtual QDateTime now() const = 0;
    // Milliseconds since the epoch.
    qint64 nowMs() const { return now().toMSecsSinceEpoch(); }

    // Completes after the duration, or early when the token is cancelled.
    // Returns true when the full time passed, false when cancelled (a token
    // destroyed meanwhile cancels nothing).
    virtual QCoro::Task<bool> sleep(std::chrono::milliseconds duration, QPointer<CancelToken> token = {}) = 0;

    // Calls fn every interval on the calling (main) thread until the
    // returned timer is stopped or destroyed. tolerance is a hint.
    virtual std::unique_ptr<RepeatingTimer> every(std::chrono::milliseconds interval, std::function<void()> fn,
                                                  std::chrono::milliseconds tolerance = std::chrono::milliseconds(0)) = 0;
};

class SystemClock final : public Clock {
    Q_OBJECT
public:
    QDateTime now() const override;
    QCoro::Task<bool> sleep(std::chrono::milliseconds duration, QPointer<CancelToken> token = {}) override;
    std::unique_ptr<RepeatingTimer> every(std::chrono::milliseconds interval, std::function<void()> fn,
                                          std::chrono::milliseconds tolerance) override;
};

// Time moves only when advance() is called. Sleeps and timers that fall due
// run in time order, each on the event loop of the calling thread.
class FakeClock final : public Clock {
    Q_OBJECT
public:
    explicit FakeClock(QDateTime start = QDateTime::fromSecsSinceEpoch(1'800'000'000, Qt::UTC));
    ~FakeClock() override;

    QDateTime now() const override { return m_now; }
    QCoro::Task<bool> sleep(std::chrono::milliseconds duration, QPointer<CancelToken> token = {}) override;
    std::unique_ptr<RepeatingTimer> every(std::chrono::milliseconds interval, std::function<void()> fn,
                                          std::chrono::milliseconds tolerance) override;

    // Moves time forward in steps, waking each sleeper and timer when its
    // moment comes and letting the event loop run their continuations.
    void advance(std::chrono::milliseconds by);
    void setNow(const QDateTime& now) { m_now = now; }
    // Number of sleeps and timers still waiting.
    int pending() const;

private:
    struct Waiter;
    friend class FakeTimer;
    QDateTime m_now;
    std::vector<std::shared_ptr<Waiter>> m_waiters;
    quint64 m_sequence = 0;
};
