/*
 * Answers whether the machine is in a low power mode and signals when that may have changed. A
 * query asks the power profile service over D-Bus first and reads the platform profile file only
 * when the service gives no usable answer. One watcher object listens to both sources; its
 * callback carries no value, so the receiver has to query again. Queries and watcher take bus and
 * file from the same two helpers, so the test switches redirect both alike.
 */
#include "platform/PowerMode.h"
#include "platform/TestSwitches.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QFile>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QPointer>
#include <QSocketNotifier>
#include <QVariantMap>

#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <optional>

namespace platform {

namespace {

const QString kService = QStringLiteral("net.hadess.PowerProfiles");
const QString kPath = QStringLiteral("/net/hadess/PowerProfiles");
const QString kProperties = QStringLiteral("org.freedesktop.DBus.Properties");

QString profileFile()
{
    const QString forced = switches::value(switches::platformProfile);
    return forced.isEmpty() ? QStringLiteral("/sys/firmware/acpi/platform_profile") : forced;
}

// The bus the service lives on; not connected when there is none to ask.
QDBusConnection bus()
{
    const QString address = switches::value(switches::powerBus);
    if (!address.isEmpty())
        return QDBusConnection::connectToBus(address, QStringLiteral("corvelle-power ") + address);
    // With only the profile file redirected, this connection name is registered nowhere, which
    // yields an unconnected object. The real system service then cannot answer in place of the
    // test's file.
    if (!switches::value(switches::platformProfile).isEmpty())
        return QDBusConnection(QStringLiteral("corvelle-no-bus"));
    return QDBusConnection::systemBus();
}

std::optional<QString> activeProfile()
{
    QDBusConnection c = bus();
    if (!c.isConnected())
        return std::nullopt;
    QDBusMessage m = QDBusMessage::createMethodCall(kService, kPath, kProperties, QStringLiteral("Get"));
    m << kService << QStringLiteral("ActiveProfile");
    // Blocks the calling thread for up to two seconds. An error or a timeout gives nullopt, which
    // sends lowPowerMode on to the file.
    const QDBusMessage r = c.call(m, QDBus::Block, 2000);
    if (r.type() != QDBusMessage::ReplyMessage || r.arguments().isEmpty())
        return std::nullopt;
    const QVariant v = r.arguments().constFirst().value<QDBusVariant>().variant();
    if (v.typeId() != QMetaType::QString)
        return std::nullopt;
    return v.toString();
}

bool platformProfileIsLowPower()
{
    // O_NONBLOCK keeps the open from hanging on a FIFO. A symbolic link as the last path component
    // makes it fail, which counts as not low power.
    const int fd = ::open(QFile::encodeName(profileFile()).constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return false;
    char buf[64];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    ::close(fd);
    return n > 0 && QByteArray(buf, static_cast<int>(n)).trimmed() == "low-power";
}

// Follows both sources and calls back on every notice.
class Watcher : public QObject {
    Q_OBJECT
public:
    explicit Watcher(std::function<void()> changed) : m_changed(std::move(changed))
    {
        QDBusConnection c = bus();
        if (c.isConnected()) {
            c.connect(kService, kPath, kProperties, QStringLiteral("PropertiesChanged"), this,
                      SLOT(propertiesChanged(QString, QVariantMap, QStringList)));
            auto* owner = new QDBusServiceWatcher(kService, c, QDBusServiceWatcher::WatchForOwnerChange, this);
            // The service coming or going changes which source lowPowerMode uses, and no property
            // signal need accompany that.
            connect(owner, &QDBusServiceWatcher::serviceOwnerChanged, this, &Watcher::notify);
        }
        // A plain file (the test stand-in) reports through inotify, also
        // when it is made or replaced; the firmware's attribute does not,
        // it wakes a poll for priority data instead.
        const QString path = profileFile();
        m_files = new QFileSystemWatcher(this);
        // A file that does not exist yet cannot be watched itself; the folder reports its
        // creation, and fileNotice then adds it.
        m_files->addPath(QFileInfo(path).absolutePath());
        if (QFileInfo::exists(path))
            m_files->addPath(path);
        connect(m_files, &QFileSystemWatcher::fileChanged, this, &Watcher::fileNotice);
        connect(m_files, &QFileSystemWatcher::directoryChanged, this, &Watcher::fileNotice);
        if (path.startsWith(QLatin1String("/sys/"))) {
            m_fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
            if (m_fd >= 0) {
                // The first read marks the current value as seen. Without it the notifier would
                // fire at once though nothing had changed.
                rearm();
                m_priority = std::make_unique<QSocketNotifier>(m_fd, QSocketNotifier::Exception);
                connect(m_priority.get(), &QSocketNotifier::activated, this, [this] {
                    // Read before calling back: a change during the callback then signals again.
                    // In the other order, a change landing between the receiver's query and this
                    // read would be lost.
                    rearm();
                    notify();
                });
            }
        }
    }
    ~Watcher() override
    {
        // The notifier must go before its descriptor is closed, or the event loop could poll a
        // closed or reused number. That is why it is held here and not as a child object, which
        // would be deleted later.
        m_priority.reset();
        if (m_fd >= 0)
            ::close(m_fd);
    }

    // Calls back no more and goes when the event loop next comes round.
    void retire()
    {
        m_changed = nullptr;
        deleteLater();
    }

public Q_SLOTS:
    void propertiesChanged(const QString& interface, const QVariantMap& changed, const QStringList& invalidated)
    {
        // The signal names a property either with its new value or merely as invalidated; both
        // count.
        if (interface == kService
            && (changed.contains(QStringLiteral("ActiveProfile")) || invalidated.contains(QStringLiteral("ActiveProfile"))))
            notify();
    }

private:
    void notify()
    {
        // Empty after retire, so notices that arrive before the deletion are dropped.
        if (m_changed)
            m_changed();
    }
    void fileNotice()
    {
        const QString path = profileFile();
        // QFileSystemWatcher drops a file once it is removed or replaced. Adding it back keeps
        // later writes reported.
        if (QFileInfo::exists(path) && !m_files->files().contains(path))
            m_files->addPath(path);
        notify();
    }
    // A sysfs attribute signals again only after it has been read anew.
    void rearm()
    {
        char buf[64];
        ::lseek(m_fd, 0, SEEK_SET);
        [[maybe_unused]] const ssize_t n = ::read(m_fd, buf, sizeof buf);
    }

    std::function<void()> m_changed;
    QFileSystemWatcher* m_files = nullptr;
    int m_fd = -1;
    std::unique_ptr<QSocketNotifier> m_priority;
};

QPointer<Watcher> g_watcher;

} // namespace

bool lowPowerMode()
{
    // An answer from the service is final: "balanced" gives false even if the file says
    // "low-power".
    if (const auto profile = activeProfile())
        return *profile == QLatin1String("power-saver");
    return platformProfileIsLowPower();
}

// Keeps one callback at a time, replacing the former one. Notices need a running event loop in the
// calling thread. An empty function stops the callbacks, though a watcher is still made.
void watchLowPowerMode(std::function<void()> changed)
{
    // The old watcher may be the one calling: it goes once its call is over.
    if (g_watcher)
        g_watcher->retire();
    g_watcher = new Watcher(std::move(changed));
}

QStringList lowPowerOffCommand()
{
    return {QStringLiteral("/usr/bin/powerprofilesctl"), QStringLiteral("set"), QStringLiteral("balanced")};
}

} // namespace platform

#include "PowerMode.moc"
