// The clock seam: sleeps that finish or are cancelled, on the system clock
// and on the fake one, and repeating timers.

#include "Clock.h"
#include "tests/kit/Coro.h"

#include <gtest/gtest.h>

namespace {

// The task starts at once and runs on after the caller drops it. The result is written only when
// the sleep ends, so a caller's -1 means still asleep, and the int must outlive the sleep.
QCoro::Task<> sleeper(std::chrono::milliseconds d, QPointer<CancelToken> token, int* result)
{
    const bool full = co_await Clock::get().sleep(d, token);
    *result = full ? 1 : 0;
}

} // namespace

TEST(SystemClockSleep, CancelledSleepWakesEarlyWithFalse)
{
    CancelToken token;
    int result = -1;
    sleeper(std::chrono::seconds(90), &token, &result);
    kit::spin(20);
    token.cancel();
    // Woken long before its time (the wait gives up well before that).
    ASSERT_TRUE(kit::spinUntil([&] { return result >= 0; }));
    EXPECT_EQ(result, 0);
}

TEST(SystemClockSleep, ATokenDestroyedDuringTheSleepLeavesItToRunItsTime)
{
    auto* token = new CancelToken;
    int result = -1;
    sleeper(std::chrono::milliseconds(50), token, &result);
    delete token;
    // The rounds are bounded, so a sleep that never wakes fails the check below instead of hanging
    // the test.
    for (int i = 0; i < 400 && result < 0; ++i)
        kit::spin(5);
    EXPECT_EQ(result, 1);
}

TEST(SystemClockSleep, FullSleepGivesTrueAndAnEarlierCancelGivesFalseAtOnce)
{
    int full = -1;
    sleeper(std::chrono::milliseconds(30), {}, &full);
    kit::spinUntil([&] { return full >= 0; });
    EXPECT_EQ(full, 1);

    CancelToken token;
    token.cancel();
    int early = -1;
    sleeper(std::chrono::seconds(5), &token, &early);
    // Nothing turns the event loop after the call, so the sleep must give false without
    // suspending.
    EXPECT_EQ(early, 0);
}

TEST(SystemClockSleep, CancelAfterTheTimeIsUpChangesNothing)
{
    CancelToken token;
    int result = -1;
    sleeper(std::chrono::milliseconds(10), &token, &result);
    kit::spinUntil([&] { return result >= 0; });
    token.cancel();
    kit::spin(20);
    EXPECT_EQ(result, 1);
}

TEST(FakeClockTime, SleepersAndTimersRunInTimeOrder)
{
    FakeClock clock;
    Clock::install(&clock);
    QList<QString> order;
    int a = -1, b = -1;
    sleeper(std::chrono::seconds(10), {}, &a);
    auto timer = static_cast<Clock&>(clock).every(std::chrono::seconds(4), [&order] { order << QStringLiteral("tick"); });
    CancelToken token;
    sleeper(std::chrono::seconds(6), &token, &b);
    EXPECT_EQ(clock.pending(), 3);
    // From 0 to 5 s only the tick at 4 s falls due; the sleeps end at 6 s and 10 s.
    clock.advance(std::chrono::seconds(5));
    EXPECT_EQ(order.size(), 1);
    token.cancel();
    kit::spin(10);
    EXPECT_EQ(b, 0);
    // From 5 to 10 s the second tick comes at 8 s, and the sleep due at exactly 10 s ends too.
    clock.advance(std::chrono::seconds(5));
    EXPECT_EQ(a, 1);
    EXPECT_EQ(order.size(), 2);
    timer->stop();
    clock.advance(std::chrono::seconds(60));
    EXPECT_EQ(order.size(), 2);
    // The advances add up to 5 + 5 + 60 = 70 s.
    EXPECT_EQ(clock.now(), QDateTime::fromSecsSinceEpoch(1'800'000'070, Qt::UTC));
    Clock::install(nullptr);
}
