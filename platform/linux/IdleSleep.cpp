// An idle-sleep hold is logind's inhibitor descriptor itself
// (org.freedesktop.login1.Manager.Inhibit, "idle", "block"), asked for over
// the system bus without waiting and kept here: the kernel closes it when
// the launcher dies, and logind drops the lock with it. No process of its
// own that could outlive us.
//
// A hold for the life of another process is such a hold, kept until that
// process's pidfd reports its end: a process number used again by another
// program changes nothing.

#include "platform/IdleSleep.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusUnixFileDescriptor>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QPointer>
#include <QSocketNotifier>

#include <utility>
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace platform {

void IdleSleepHold::moveTo(State state)
{
    if (m_state == State::ended || state == m_state || state == State::pending)
        return;
    m_state = state;
    Q_EMIT stateChanged(state);
}

namespace {

// Asks logind at once; pending until it answers, held once its descriptor
// is here, ended when logind refused or let go of the lock (the reading end
// it keeps was closed: our end reports an error).
class LogindHold final : public IdleSleepHold {
public:
    LogindHold(const QString& who, const QString& why, std::function<void(const QString&)> refused)
        : m_refused(std::move(refused))
    {
        QDBusConnection bus = QDBusConnection::systemBus();
        if (!bus.isConnected()) {
            refuse(QStringLiteral("no system bus"));
            return;
        }
        QDBusMessage call = QDBusMessage::createMethodCall(
            QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
            QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("Inhibit"));
        call << QStringLiteral("idle") << who << why << QStringLiteral("block");
        // Destroyed before the answer came: the watcher goes with us and the
        // descriptor in the late answer is closed unread.
        auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call), this);
        connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
            w->deleteLater();
            answered(*w);
        });
    }
    ~LogindHold() override
    {
        if (m_inhibitor >= 0)
            ::close(m_inhibitor);
    }

private:
    void answered(const QDBusPendingCall& call)
    {
        const QDBusPendingReply<QDBusUnixFileDescriptor> reply(call);
        if (reply.isError()) {
            refuse(reply.error().name() + QStringLiteral(": ") + reply.error().message());
            return;
        }
        const QDBusUnixFileDescriptor fd = reply.value();
        m_inhibitor = fd.isValid() ? ::fcntl(fd.fileDescriptor(), F_DUPFD_CLOEXEC, 3) : -1;
        if (m_inhibitor < 0) {
            refuse(QStringLiteral("logind gave no descriptor"));
            return;
        }
        m_lost = new QSocketNotifier(m_inhibitor, QSocketNotifier::Read, this);
        connect(m_lost, &QSocketNotifier::activated, this, [this] { lost(); });
        moveTo(State::held);
    }
    // The descriptor is the writing end of logind's pipe: it reads as
    // ready only once logind closed its end.
    void lost()
    {
        pollfd p{m_inhibitor, 0, 0};
        if (::poll(&p, 1, 0) != 1 || !(p.revents & (POLLERR | POLLHUP | POLLNVAL)))
            return;
        m_lost->setEnabled(false);
        ::close(m_inhibitor);
        m_inhibitor = -1;
        moveTo(State::ended);
    }
    void refuse(const QString& reason)
    {
        if (m_refused)
            std::exchange(m_refused, {})(reason);
        moveTo(State::ended);
    }

    std::function<void(const QString&)> m_refused;
    int m_inhibitor = -1;
    QSocketNotifier* m_lost = nullptr;
};

QString readSmall(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return QString::fromLatin1(f.read(64)).trimmed();
}
} // namespace

std::unique_ptr<IdleSleepHold> preventIdleSleep(const QString& who, const QString& why,
                                                std::function<void(const QString& reason)> refused)
{
    return std::make_unique<LogindHold>(who, why, std::move(refused));
}

namespace {

// One hold for the life of a process, given up when the process's pidfd
// becomes readable (it ended) or the hold ends. Deletes itself.
class ProcessHold final : public QObject {
public:
    explicit ProcessHold(int pidfd) : m_pidfd(pidfd), m_ended(pidfd, QSocketNotifier::Read)
    {
        setParent(QCoreApplication::instance());
        connect(&m_ended, &QSocketNotifier::activated, this, [this] { done(); });
    }
    ~ProcessHold() override { ::close(m_pidfd); }

    void keep(std::unique_ptr<IdleSleepHold> hold)
    {
        m_hold = std::move(hold);
        connect(m_hold.get(), &IdleSleepHold::stateChanged, this, [this](IdleSleepHold::State state) {
            if (state == IdleSleepHold::State::ended)
                done();
        });
        if (m_hold->state() == IdleSleepHold::State::ended)
            done();
    }

private:
    void done()
    {
        m_ended.setEnabled(false);
        deleteLater();
    }

    int m_pidfd;
    QSocketNotifier m_ended;
    std::unique_ptr<IdleSleepHold> m_hold;
};

} // namespace

bool preventIdleSleepWhileRunning(pid_t pid, const QString& who, const QString& why,
                                  std::function<void(const QString& reason)> refused)
{
    if (pid <= 0)
        return false;
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0)
        return false;
    auto* hold = new ProcessHold(pidfd);
    hold->keep(preventIdleSleep(who, why, std::move(refused)));
    return true;
}

bool onBatteryPower(const QString& powerSupplies)
{
    const QDir supplies(powerSupplies);
    bool discharging = false;
    for (const QString& name : supplies.entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::System)) {
        const QString folder = supplies.filePath(name) + QLatin1Char('/');
        // A device's battery or charger (a mouse, a headset) says nothing
        // about what powers the machine.
        if (readSmall(folder + QStringLiteral("scope")) == QLatin1String("Device"))
            continue;
        if (readSmall(folder + QStringLiteral("type")) == QLatin1String("Battery")) {
            discharging = discharging || readSmall(folder + QStringLiteral("status")) == QLatin1String("Discharging");
        } else if (readSmall(folder + QStringLiteral("online")) == QLatin1String("1")) {
            return false;   // mains or a charger provides the power
        }
    }
    return discharging;
}

} // namespace platform
