#pragma once
// Blocking file work (hashing a large file) off the main thread: the
// coroutine suspends, a worker thread runs the function, and the coroutine
// resumes on its own thread with the result or the exception.

#include <QCoroTask>
#include <QObject>

#include <exception>
#include <functional>
#include <optional>
#include <type_traits>

namespace prefixprep {

class WorkerDone : public QObject {
    Q_OBJECT
Q_SIGNALS:
    void done();
};

// Runs function on the application's main thread and returns once it has
// run there; called on the main thread (or without an application) it runs
// at once.
void runOnMainThread(const std::function<void()>& function);

// Runs job on a new thread and completes on the calling thread (which needs
// an event loop) once it has finished. job must not throw.
QCoro::Task<> runOnWorkerThread(std::function<void()> job);

template <typename F>
auto onWorkerThread(F function) -> QCoro::Task<std::invoke_result_t<F>>
{
    std::optional<std::invoke_result_t<F>> result;
    std::exception_ptr error;
    std::function<void()> job = [&] {
        try {
            result.emplace(function());
        } catch (...) {
            error = std::current_exception();
        }
    };
    co_await runOnWorkerThread(std::move(job));
    if (error)
        std::rethrow_exception(error);
    co_return std::move(*result);
}

} // namespace prefixprep
