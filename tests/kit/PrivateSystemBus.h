#pragma once
// A dbus-daemon standing in for the system bus, and logind's manager on it
// as far as Inhibit goes: logind answers Inhibit with the writing end of a
// pipe whose reading end it keeps, and the lock lasts while a copy of that
// end stays open anywhere. The launcher's processes reach the bus through
// DBUS_SYSTEM_BUS_ADDRESS; a test program's own system bus connection is
// made once, so the variable must point here before its first use.

#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusUnixFileDescriptor>
#include <QMutex>
#include <QObject>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QThread>

#include <atomic>
#include <vector>

namespace kit {

class PrivateSystemBus {
public:
    // Listens in folder (short: a socket path); ok() tells whether it runs.
    explicit PrivateSystemBus(const QString& folder);
    ~PrivateSystemBus();
    PrivateSystemBus(const PrivateSystemBus&) = delete;
    PrivateSystemBus& operator=(const PrivateSystemBus&) = delete;

    bool ok() const { return !m_address.isEmpty(); }
    QString address() const { return m_address; }

private:
    QProcess m_daemon;
    QString m_address;
};

// Owns logind's name on bus from a connection of this process while it
// lives; answers on a thread of its own, so a test need not spin its event
// loop. Its members may be used from any thread.
class LogindStandIn : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.login1.Manager")
public:
    explicit LogindStandIn(const QString& address);
    ~LogindStandIn() override;

    bool ok() const { return m_ok; }
    // "what|who|why|mode", one per call, refused ones too.
    QStringList calls() const;
    // Calls are answered with org.freedesktop.DBus.Error.AccessDenied.
    std::atomic<bool> refusing = false;
    // The locks given, oldest first.
    size_t given() const;
    // Whether the lock given i-th has been let go by every holder.
    bool released(size_t i) const;
    // logind drops the lock given i-th (as when it restarts).
    void letGo(size_t i);

public Q_SLOTS:
    QDBusUnixFileDescriptor Inhibit(const QString& what, const QString& who, const QString& why, const QString& mode);

private:
    QString m_name;
    bool m_ok = false;
    QThread m_thread;
    mutable QMutex m_lock;
    QStringList m_calls;
    std::vector<int> m_held;   // reading ends; -1 once let go
};

} // namespace kit
