#pragma once
// Running coroutines to their end from a plain test body.

#include "tests/kit/SafetyNet.h"

#include <QCoreApplication>
#include <QCoroTask>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <optional>

namespace kit {

namespace detail {
// Runs the loop until done is set (by whoever quits the loop) or timeoutMs
// has passed; returns done.
inline bool runUntil(QEventLoop& loop, const bool& done, int timeoutMs)
{
    if (!done) {
        QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return done;
}
} // namespace detail

// Spins the event loop until the task has finished or timeoutMs has passed.
// Returns false on time-out.
template <typename T>
bool await(QCoro::Task<T>&& task, std::optional<T>* result, int timeoutMs = safetyNetMs)
{
    QEventLoop loop;
    bool done = false;
    QCoro::connect(std::move(task), &loop, [&](auto&& value) {
        if (result)
            *result = std::move(value);
        done = true;
        loop.quit();
    });
    return detail::runUntil(loop, done, timeoutMs);
}

inline bool await(QCoro::Task<>&& task, int timeoutMs = safetyNetMs)
{
    QEventLoop loop;
    bool done = false;
    QCoro::connect(std::move(task), &loop, [&] {
        done = true;
        loop.quit();
    });
    return detail::runUntil(loop, done, timeoutMs);
}

// Spins the event loop for a while (lets queued work run).
inline void spin(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// Spins the event loop until cond() holds or timeoutMs has passed (a safety
// net); returns cond().
template <typename Cond>
bool spinUntil(Cond cond, int timeoutMs = safetyNetMs)
{
    QElapsedTimer t;
    t.start();
    while (!cond()) {
        if (t.elapsed() > timeoutMs)
            return cond();
        spin(10);
    }
    return true;
}

} // namespace kit
