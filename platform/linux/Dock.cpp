/*
 * Keeps the badge text and broadcasts launcher state as a session bus signal. Setting a badge
 * stores it, records it and then announces it; an attention request reads the stored badge back,
 * so that its signal does not hide a count already showing.
 */
#include "platform/Dock.h"
#include "platform/linux/DesktopRecord.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QGuiApplication>
#include <QMutex>
#include <QVariantMap>
#include <QWindow>

namespace platform {

namespace {

QMutex g_mutex;
QString g_badge;

void announce(bool countVisible, bool urgent)
{
    if (!sessionBusAvailable())
        return;
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return;
    QDBusMessage signal = QDBusMessage::createSignal(QStringLiteral("/com/corvelle/launcher"),
                                                     QStringLiteral("com.canonical.Unity.LauncherEntry"),
                                                     QStringLiteral("Update"));
    const QString app = QGuiApplication::desktopFileName().isEmpty()
        ? QStringLiteral("application://corvelle.desktop")
        : QStringLiteral("application://") + QGuiApplication::desktopFileName() + QStringLiteral(".desktop");
    // The count is a fixed 1; the label only decides whether it is visible, so an empty label
    // hides it.
    QVariantMap props{{QStringLiteral("count"), qint64(1)},
                      {QStringLiteral("count-visible"), countVisible},
                      {QStringLiteral("urgent"), urgent}};
    signal << app << props;
    bus.send(signal);
}

} // namespace

void setDockBadge(const QString& label)
{
    {
        // The lock covers just the assignment, so neither the file write nor the bus call runs
        // under it.
        QMutexLocker lock(&g_mutex);
        g_badge = label;
    }
    recordDesktop(QStringLiteral("badge ") + label);
    announce(!label.isEmpty(), false);
}

QString dockBadge()
{
    QMutexLocker lock(&g_mutex);
    return g_badge;
}

void requestAttention(QWindow* window, bool critical)
{
    recordDesktop(critical ? QStringLiteral("attention critical") : QStringLiteral("attention informational"));
    // Window alerts need a GUI application; without one, or without a window, the request is still
    // recorded and announced.
    if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()) && window)
        window->alert(0);
    announce(!dockBadge().isEmpty(), true);
}

} // namespace platform
