#include "platform/SystemWake.h"

#include <QDBusConnection>
#include <QObject>
#include <QPointer>

namespace platform {

namespace {

const QString kService = QStringLiteral("org.freedesktop.login1");
const QString kPath = QStringLiteral("/org/freedesktop/login1");
const QString kManager = QStringLiteral("org.freedesktop.login1.Manager");

// Receives logind's signal; only the one sent on resume counts.
class WakeWatcher : public QObject {
    Q_OBJECT
public:
    explicit WakeWatcher(std::function<void()> woke) : m_woke(std::move(woke))
    {
        QDBusConnection bus = QDBusConnection::systemBus();
        if (bus.isConnected())
            bus.connect(kService, kPath, kManager, QStringLiteral("PrepareForSleep"), this, SLOT(prepareForSleep(bool)));
    }

    // Calls back no more and goes when the event loop next comes round.
    void retire()
    {
        QDBusConnection::systemBus().disconnect(kService, kPath, kManager, QStringLiteral("PrepareForSleep"), this,
                                                SLOT(prepareForSleep(bool)));
        m_woke = nullptr;
        deleteLater();
    }

public Q_SLOTS:
    void prepareForSleep(bool goingToSleep)
    {
        if (!goingToSleep && m_woke)
            m_woke();
    }

private:
    std::function<void()> m_woke;
};

QPointer<WakeWatcher> g_watcher;

} // namespace

void watchSystemWake(std::function<void()> woke)
{
    // The old watcher may be the one calling: it goes once its call is over.
    if (g_watcher)
        g_watcher->retire();
    g_watcher = new WakeWatcher(std::move(woke));
}

} // namespace platform

#include "SystemWake.moc"
