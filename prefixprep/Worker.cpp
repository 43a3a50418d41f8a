#include "prefixprep/Worker.h"

#include <QCoreApplication>
#include <QCoroSignal>
#include <QThread>

#include <memory>
#include <thread>

namespace prefixprep {

void runOnMainThread(const std::function<void()>& function)
{
    QCoreApplication* app = QCoreApplication::instance();
    if (!app || QThread::currentThread() == app->thread()) {
        function();
        return;
    }
    QMetaObject::invokeMethod(app, function, Qt::BlockingQueuedConnection);
}

QCoro::Task<> runOnWorkerThread(std::function<void()> job)
{
    auto notifier = std::make_unique<WorkerDone>();
    WorkerDone* target = notifier.get();
    std::thread thread([job = std::move(job), target] {
        job();
        QMetaObject::invokeMethod(target, &WorkerDone::done, Qt::QueuedConnection);
    });
    // The queued call runs from the event loop, after this await has
    // connected to the signal.
    co_await qCoro(target, &WorkerDone::done);
    thread.join();
}

} // namespace prefixprep
