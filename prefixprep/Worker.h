#pragma once
// Blocking file work (hashing a large file) off the main thread: the
// coroutine suspends, a worker thread runs the function, the result or the
// exception comes back to the awaiting coroutine on its own thread.

#include <QCoroFuture>
#include <QCoroTask>
#include <QFuture>
#include <QPromise>

#include <exception>
#include <thread>
#include <type_traits>

namespace prefixprep {

template <typename F>
auto onWorkerThread(F function) -> QCoro::Task<std::invoke_result_t<F>>
{
    using T = std::invoke_result_t<F>;
    QPromise<T> promise;
    QFuture<T> future = promise.future();
    promise.start();
    std::thread([promise = std::move(promise), function = std::move(function)]() mutable {
        try {
            if constexpr (std::is_void_v<T>) {
                function();
            } else {
                promise.addResult(function());
            }
        } catch (...) {
            promise.setException(std::current_exception());
        }
        promise.finish();
    }).detach();
    co_return co_await future;
}

} // namespace prefixprep
