// The idle-sleep hold is a systemd-inhibit lock of the kind "idle", kept
// for as long as the small program holding it runs: "sleep infinity" for a
// hold the caller keeps, "tail --pid" for one that lasts as long as another
// process.

#include "platform/IdleSleep.h"

#include "platform/ChildProcess.h"
#include "platform/Tools.h"

#include <QDir>
#include <QFile>

#include <csignal>

namespace platform {

namespace {
class InhibitHold final : public IdleSleepHold {
public:
    explicit InhibitHold(std::shared_ptr<ChildProcess> holder) : m_holder(std::move(holder)) {}
    ~InhibitHold() override
    {
        // The holder runs in a session of its own: end it with its child.
        if (m_holder->isRunning())
            ::kill(-m_holder->pid(), SIGTERM);
    }
    bool held() override { return m_holder->isRunning(); }

private:
    std::shared_ptr<ChildProcess> m_holder;
};

std::shared_ptr<ChildProcess> inhibit(const QString& who, const QString& why, const QStringList& holder)
{
    SpawnOptions o;
    o.program = toolPath(QStringLiteral("/usr/bin/systemd-inhibit"));
    o.arguments = QStringList{QStringLiteral("--what=idle"), QStringLiteral("--mode=block"),
                              QStringLiteral("--who=") + who, QStringLiteral("--why=") + why} +
                  holder;
    o.newSession = true;
    return ChildProcess::start(o);
}
} // namespace

std::unique_ptr<IdleSleepHold> preventIdleSleep(const QString& who, const QString& why)
{
    auto holder = inhibit(who, why, {QStringLiteral("/bin/sleep"), QStringLiteral("infinity")});
    if (!holder->started())
        return nullptr;
    return std::make_unique<InhibitHold>(std::move(holder));
}

bool preventIdleSleepWhileRunning(pid_t pid, const QString& who, const QString& why)
{
    if (pid <= 0)
        return false;
    return inhibit(who, why,
                   {QStringLiteral("/usr/bin/tail"), QStringLiteral("--pid=") + QString::number(pid), QStringLiteral("-f"),
                    QStringLiteral("/dev/null")})
        ->started();
}

bool onBatteryPower()
{
    const QDir supplies(QStringLiteral("/sys/class/power_supply"));
    for (const QString& name : supplies.entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::System)) {
        QFile type(supplies.filePath(name + QStringLiteral("/type")));
        QFile status(supplies.filePath(name + QStringLiteral("/status")));
        if (!type.open(QIODevice::ReadOnly) || type.read(64).trimmed() != "Battery")
            continue;
        if (status.open(QIODevice::ReadOnly) && status.read(64).trimmed() == "Discharging")
            return true;
    }
    return false;
}

} // namespace platform
