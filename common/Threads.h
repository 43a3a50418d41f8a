#pragma once
// Blocking work (hashing a large file, applying thousands of manifests) off
// the calling thread: it runs on Qt's thread pool while the calling
// coroutine is suspended, and the coroutine resumes on its own thread (which
// needs an event loop) with the result. An exception the work throws reaches
// the caller as it was thrown.

#include <QCoroFuture>
#include <QCoroTask>
#include <QFuture>
#include <QPromise>
#include <QThreadPool>

#include <exception>
#include <memory>
#include <type_traits>
#include <utility>

namespace common {

template <typename F>
auto inThreadPool(F function) -> QCoro::Task<std::invoke_result_t<F>>
{
    using Result = std::invoke_result_t<F>;
    auto promise = std::make_shared<QPromise<Result>>();
    auto work = std::make_shared<F>(std::move(function));
    QFuture<Result> future = promise->future();
    promise->start();
    QThreadPool::globalInstance()->start([promise, work] {
        try {
            if constexpr (std::is_void_v<Result>)
                (*work)();
            else
                promise->addResult((*work)());
        } catch (...) {
            promise->setException(std::current_exception());
        }
        promise->finish();
    });
    co_return co_await future;
}

} // namespace common
