/*
 * Starts a dbus-daemon on a configuration written on the spot, and answers Inhibit on it with a
 * pipe per lock. A lock's state is read from its pipe: when the last copy of the writing end
 * closes, the reading end kept here reports a hang-up. Inhibit runs on the object's own thread
 * while tests ask from theirs, so the call log and the reading ends are shared under m_lock.
 */
#include "tests/kit/PrivateSystemBus.h"

#include "tests/kit/Kit.h"

#include <QDBusError>
#include <QDir>

#include <atomic>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace kit {

PrivateSystemBus::PrivateSystemBus(const QString& folder)
{
    QDir().mkpath(folder);
    const QString config = folder + QStringLiteral("/system.conf");
    writeFile(config, QStringLiteral("<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                                     "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                                     "<busconfig><type>system</type><listen>unix:dir=%1</listen>"
                                     "<auth>EXTERNAL</auth><policy context=\"default\">"
                                     "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                                     "<allow own=\"*\"/></policy></busconfig>\n")
                          .arg(folder)
                          .toUtf8());
    // With --nofork the daemon stays our child, so the destructor can end it. It picks the
    // socket's name in the folder itself, hence the printed address.
    m_daemon.start(QStringLiteral("/usr/bin/dbus-daemon"),
                   {QStringLiteral("--config-file=") + config, QStringLiteral("--nofork"), QStringLiteral("--print-address=1")});
    if (!m_daemon.waitForStarted(safetyNetMs))
        return;
    // The address is its first line; waiting for it is waiting for an event.
    while (!m_daemon.canReadLine() && m_daemon.state() == QProcess::Running)
        m_daemon.waitForReadyRead(safetyNetMs);
    // A daemon that ended without printing leaves this empty, which makes ok() false.
    m_address = QString::fromUtf8(m_daemon.readLine().trimmed());
}

PrivateSystemBus::~PrivateSystemBus()
{
    m_daemon.terminate();
    if (!m_daemon.waitForFinished(safetyNetMs))
        m_daemon.kill();
    m_daemon.waitForFinished(safetyNetMs);
}

namespace {
// Numbers the connection names, since connectToBus with a name already in use returns the existing
// connection.
std::atomic<int> g_connections{0};
}

LogindStandIn::LogindStandIn(const QString& address)
    : m_name(QStringLiteral("kit-logind-%1").arg(++g_connections))
{
    m_thread.start();
    moveToThread(&m_thread);
    QDBusConnection bus = QDBusConnection::connectToBus(address, m_name);
    // The name is taken last, so whoever sees it on the bus finds the object already there.
    m_ok = bus.isConnected() &&
           bus.registerObject(QStringLiteral("/org/freedesktop/login1"), this, QDBusConnection::ExportAllSlots) &&
           bus.registerService(QStringLiteral("org.freedesktop.login1"));
}

LogindStandIn::~LogindStandIn()
{
    QDBusConnection::disconnectFromBus(m_name);
    // Once the thread has ended no Inhibit can run, so the loop below needs no lock.
    m_thread.quit();
    m_thread.wait();
    for (int fd : m_held)
        if (fd >= 0)
            ::close(fd);
}

QStringList LogindStandIn::calls() const
{
    const QMutexLocker locked(&m_lock);
    return m_calls;
}

size_t LogindStandIn::given() const
{
    const QMutexLocker locked(&m_lock);
    return m_held.size();
}

bool LogindStandIn::released(size_t i) const
{
    const QMutexLocker locked(&m_lock);
    // POLLHUP comes whether asked for or not, and the timeout of 0 only looks. A lock dropped by
    // letGo holds -1 and reads as not released.
    pollfd p{m_held.at(i), POLLIN, 0};
    return p.fd >= 0 && ::poll(&p, 1, 0) == 1 && (p.revents & POLLHUP);
}

void LogindStandIn::letGo(size_t i)
{
    const QMutexLocker locked(&m_lock);
    if (m_held.at(i) >= 0)
        ::close(m_held.at(i));
    // The entry stays, so later locks keep their index, and the -1 prevents a second close.
    m_held.at(i) = -1;
}

QDBusUnixFileDescriptor LogindStandIn::Inhibit(const QString& what, const QString& who, const QString& why, const QString& mode)
{
    const QMutexLocker locked(&m_lock);
    m_calls << QStringList{what, who, why, mode}.join(QLatin1Char('|'));
    if (refusing) {
        sendErrorReply(QDBusError::AccessDenied, QStringLiteral("Permission denied"));
        return {};
    }
    int fds[2];
    // Close-on-exec keeps a program started meanwhile from inheriting the writing end and so
    // holding the lock.
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return {};
    m_held.push_back(fds[0]);
    // Our own writing end must close right after this, or released() could never become true.
    QDBusUnixFileDescriptor out(fds[1]);   // a copy goes out with the answer
    ::close(fds[1]);
    return out;
}

} // namespace kit
