#include "platform/Workspace.h"
#include "platform/linux/DesktopRecord.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDesktopServices>
#include <QFileInfo>

namespace platform {

namespace {
// The file manager answers at once; a silent one is given up on.
constexpr int kShowItemsTimeoutMs = 5000;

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
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, kShowItemsTimeoutMs));
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher, [watcher, path] {
        if (watcher->isError())
            openFolderOf(path);
        watcher->deleteLater();
    });
    return true;
}

} // namespace platform
