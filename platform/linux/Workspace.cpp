/*
 * Hands URLs, files and folders to the desktop. The three public functions first ask
 * desktopRecording() and, when it is on, write the request down instead of acting on it. reveal
 * asks the file manager over the session bus and falls back to opening the parent folder, while
 * openFolder runs an opener as a child process and answers through a callback. Both finish their
 * work from the Qt event loop, so nothing is reported unless that loop runs.
 */
#include "platform/Workspace.h"
#include "platform/ChildProcess.h"
#include "platform/Tools.h"
#include "platform/linux/DesktopRecord.h"

#include <QCoreApplication>
#include <QCoroTask>
#include <QTimer>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDesktopServices>
#include <QFileInfo>

#include <csignal>
#include <memory>

namespace platform {

namespace {
// The file manager answers at once; a silent one is given up on.
constexpr int kShowItemsTimeoutMs = 5000;
// An opener hands the folder to the file manager and ends; one that has
// not ended by then is taken to hang.
constexpr int kOpenFolderTimeoutMs = 30000;

bool openFolderOf(const QString& path)
{
    return openURL(QUrl::fromLocalFile(QFileInfo(path).absolutePath()));
}
} // namespace

bool openURL(const QUrl& url)
{
    if (desktopRecording()) {
        recordDesktop(QStringLiteral("open ") + url.toString(QUrl::FullyEncoded));
        return true;
    }
    return QDesktopServices::openUrl(url);
}

bool reveal(const QString& path)
{
    if (desktopRecording()) {
        recordDesktop(QStringLiteral("reveal ") + path);
        return true;
    }
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!sessionBusAvailable() || !bus.isConnected())
        return openFolderOf(path);
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
    call << QStringList{QUrl::fromLocalFile(path).toString(QUrl::FullyEncoded)} << QString();
    // The watcher has no parent; it stays alive for the reply or the timeout and then deletes
    // itself in its own handler.
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, kShowItemsTimeoutMs));
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher, [watcher, path] {
        if (watcher->isError())
            openFolderOf(path);
        watcher->deleteLater();
    });
    // True only says that the request was sent. A later error leads to the fallback in the
    // handler, whose result nobody sees.
    return true;
}

void openFolder(const QString& path, std::function<void(const QString& failure)> done)
{
    if (desktopRecording()) {
        recordDesktop(QStringLiteral("open ") + QUrl::fromLocalFile(path).toString(QUrl::FullyEncoded));
        // Queued, so that done runs from the event loop and not inside this call.
        QMetaObject::invokeMethod(QCoreApplication::instance(), [done] { done(QString()); }, Qt::QueuedConnection);
        return;
    }
    SpawnOptions spawn;
    spawn.program = toolPath(QStringLiteral("/usr/bin/xdg-open"));
    spawn.arguments = {path};
    // As leader of a new session the child's pid is also its process group, which the kill of -pid
    // below relies on.
    spawn.newSession = true;
    spawn.closeOtherDescriptors = true;
    const std::shared_ptr<ChildProcess> child = ChildProcess::start(spawn);
    if (!child->started()) {
        const QString reason = spawn.program + QStringLiteral(" could not be started: ") + child->errorString();
        QMetaObject::invokeMethod(QCoreApplication::instance(), [done, reason] { done(reason); }, Qt::QueuedConnection);
        return;
    }
    // One answer, whichever comes first; the timer goes with it.
    auto* timer = new QTimer(QCoreApplication::instance());
    timer->setSingleShot(true);
    // Shared, because the exit handler and the timeout handler each hold a copy of finish and must
    // see the same callback.
    auto answer = std::make_shared<std::function<void(const QString&)>>(std::move(done));
    auto finish = [answer, timer](const QString& failure) {
        if (!*answer)
            return;
        // Taken out and cleared before it is called, so that a second finish finds it empty and
        // returns.
        const auto call = std::move(*answer);
        *answer = nullptr;
        timer->stop();
        timer->deleteLater();
        call(failure);
    };
    const QString program = spawn.program;
    // The timer is also the context here: once finish has deleted it, a late exit is no longer
    // delivered. For a child ended by a signal, status is the signal number.
    QCoro::connect(child->wait(), timer, [child, finish, program](int status) {
        if (child->endedBySignal())
            finish(program + QStringLiteral(" was ended by signal ") + QString::number(status));
        else if (status != 0)
            finish(program + QStringLiteral(" ended with status ") + QString::number(status));
        else
            finish(QString());
    });
    QObject::connect(timer, &QTimer::timeout, timer, [child, finish, program] {
        // The opener and whatever it started in its session.
        ::kill(-child->pid(), SIGKILL);
        child->sendSignal(SIGKILL);
        // The exit that the kill causes comes after this answer, so the caller hears of the
        // timeout and not of signal 9.
        finish(program + QStringLiteral(" had not answered after 30 s"));
    });
    timer->start(kOpenFolderTimeoutMs);
}

} // namespace platform
