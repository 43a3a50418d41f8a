// The idle-sleep hold is a systemd-inhibit lock of the kind "idle", kept for
// as long as systemd-inhibit runs. systemd-inhibit starts the command it is
// given only once it holds the lock (without logind it fails and ends at
// once), so that command announces the hold: it writes one line into a pipe
// and then waits for ever. A hold for the life of another process runs
// "tail --pid" instead, which ends with that process.

#include "platform/IdleSleep.h"

#include "platform/ChildProcess.h"
#include "platform/Tools.h"

#include <QDir>
#include <QFile>
#include <QSocketNotifier>

#include <algorithm>
#include <csignal>
#include <fcntl.h>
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

// What systemd-inhibit runs once it holds the lock.
const QStringList kHeldCommand{QStringLiteral("/bin/sh"), QStringLiteral("-c"),
                               QStringLiteral("echo held && exec sleep infinity")};

class InhibitHold final : public IdleSleepHold {
public:
    InhibitHold(std::shared_ptr<ChildProcess> holder, int announcements)
        : m_holder(std::move(holder)), m_announcements(announcements),
          m_notifier(announcements, QSocketNotifier::Read)
    {
        connect(&m_notifier, &QSocketNotifier::activated, this, [this] { readAnnouncement(); });
        connect(m_holder.get(), &ChildProcess::finished, this, [this] { holderEnded(); });
        // It may have ended before the connection was made.
        if (!m_holder->isRunning())
            holderEnded();
    }
    ~InhibitHold() override
    {
        closeAnnouncements();
        endGroup();
    }

private:
    void readAnnouncement()
    {
        char buf[64];
        const ssize_t n = ::read(m_announcements, buf, sizeof buf);
        if (n > 0 && std::find(buf, buf + n, '\n') != buf + n) {
            closeAnnouncements();
            moveTo(State::held);
        } else if (n == 0) {
            // The pipe closed without a word: the command never ran.
            closeAnnouncements();
        }
    }
    void holderEnded()
    {
        closeAnnouncements();
        endGroup();
        moveTo(State::ended);
    }
    void closeAnnouncements()
    {
        if (m_announcements < 0)
            return;
        m_notifier.setEnabled(false);
        ::close(m_announcements);
        m_announcements = -1;
    }
    // The holder runs in a session of its own: its command goes with it,
    // also when systemd-inhibit itself has already ended.
    void endGroup()
    {
        if (!m_groupEnded && m_holder->pid() > 0)
            ::kill(-m_holder->pid(), SIGTERM);
        m_groupEnded = true;
    }

    std::shared_ptr<ChildProcess> m_holder;
    int m_announcements;
    QSocketNotifier m_notifier;
    bool m_groupEnded = false;
};

// systemd-inhibit holding the lock while command runs, in a session of its
// own.
SpawnOptions inhibitor(const QString& who, const QString& why, const QStringList& command)
{
    SpawnOptions o;
    o.program = toolPath(QStringLiteral("/usr/bin/systemd-inhibit"));
    o.arguments = QStringList{QStringLiteral("--what=idle"), QStringLiteral("--mode=block"),
                              QStringLiteral("--who=") + who, QStringLiteral("--why=") + why} +
                  command;
    o.newSession = true;
    return o;
}

QString readSmall(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return QString::fromLatin1(f.read(64)).trimmed();
}
} // namespace

std::unique_ptr<IdleSleepHold> preventIdleSleep(const QString& who, const QString& why)
{
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) != 0)
        return nullptr;
    SpawnOptions o = inhibitor(who, why, kHeldCommand);
    o.stdoutFd = pipe[1];
    auto holder = ChildProcess::start(o);
    ::close(pipe[1]);
    if (!holder->started()) {
        ::close(pipe[0]);
        return nullptr;
    }
    return std::make_unique<InhibitHold>(std::move(holder), pipe[0]);
}

bool preventIdleSleepWhileRunning(pid_t pid, const QString& who, const QString& why)
{
    if (pid <= 0)
        return false;
    const QStringList command{QStringLiteral("/usr/bin/tail"), QStringLiteral("--pid=") + QString::number(pid),
                              QStringLiteral("-f"), QStringLiteral("/dev/null")};
    return ChildProcess::start(inhibitor(who, why, command))->started();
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
