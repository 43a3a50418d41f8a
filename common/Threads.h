#pragma once
// Blocking work (hashing a large file, applying thousands of manifests) off
// the calling thread: QtConcurrent runs it on Qt's thread pool while the
// calling coroutine is suspended, and it resumes on its own thread (which
// needs an event loop) with the result. An exception the work throws reaches
// the caller as it was thrown, not wrapped as QtConcurrent hands it over.

#include <QCoroFuture>
#include <QCoroTask>
#include <QUnhandledException>
#include <QtConcurrent/QtConcurrentRun>

#include <exception>
#include <type_traits>

namespace common {

template <typename F>
auto inThreadPool(F function) -> QCoro::Task<std::invoke_result_t<F>>
{
    auto future = QtConcurrent::run(std::move(function));
    try {
        co_return co_await future;
    } catch (const QUnhandledException& wrapped) {
        if (const std::exception_ptr thrown = wrapped.exception())
            std::rethrow_exception(thrown);
        throw;
    }
}

} // namespace common
