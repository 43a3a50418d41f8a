#include "common/Errors.h"
#include "common/Threads.h"
#include "tests/kit/Coro.h"

#include <QThread>

#include <gtest/gtest.h>

TEST(InThreadPool, RunsElsewhereAndResumesOnTheCallingThread)
{
    QThread* const caller = QThread::currentThread();
    QThread* worker = nullptr;
    QThread* resumedOn = nullptr;
    const auto job = [&] {
        worker = QThread::currentThread();
        return 42;
    };
    auto task = [&]() -> QCoro::Task<int> {
        const int value = co_await common::inThreadPool(job);
        resumedOn = QThread::currentThread();
        co_return value;
    };
    std::optional<int> result;
    ASSERT_TRUE(kit::await(task(), &result));
    EXPECT_EQ(result, 42);
    EXPECT_NE(worker, caller);
    EXPECT_EQ(resumedOn, caller);
}

TEST(InThreadPool, TheJobsOwnExceptionReachesTheCaller)
{
    const auto failing = []() -> int { throw common::SystemError(QStringLiteral("Could not read x: gone"), 2); };
    const auto failingVoid = [] { throw common::ApplicationError(QStringLiteral("refused")); };
    QString caught;
    auto task = [&]() -> QCoro::Task<> {
        try {
            co_await common::inThreadPool(failing);
        } catch (const common::SystemError& e) {
            caught = e.description() + QStringLiteral(" / ") + QString::number(e.errorNumber());
        }
        try {
            co_await common::inThreadPool(failingVoid);
        } catch (const common::ApplicationError& e) {
            caught += QStringLiteral(" / ") + e.message();
        }
    };
    ASSERT_TRUE(kit::await(task()));
    EXPECT_EQ(caught, QStringLiteral("Could not read x: gone / 2 / refused"));
}
