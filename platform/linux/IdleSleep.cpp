// The idle-sleep hold is a systemd-inhibit lock of the kind "idle", kept
// for as long as the small program holding it runs.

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
} // namespace

std::unique_ptr<IdleSleepHold> preventIdleSleep(const QString& who, const QString& why)
{
    SpawnOptions o;
    o.program = toolPath(QStringLiteral("/usr/bin/systemd-inhibit"));
    o.arguments = {QStringLiteral("--what=idle"), QStringLiteral("--mode=block"), QStringLiteral("--who=") + who,
                   QStringLiteral("--why=") + why, QStringLiteral("/bin/sleep"), QStringLiteral("infinity")};
    o.newSession = true;
    auto holder = ChildProcess::start(o);
    if (!holder->started())
        return nullptr;
    return std::make_unique<InhibitHold>(std::move(holder));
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
