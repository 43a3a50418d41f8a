// Stand-ins for the parts of the protected mode and of keep-awake that the
// services call, so that these tests need neither. Weak: where the real ones
// are linked in, they win.

#include "ServicesFixture.h"

#include "Sandbox.h"
#include "StayAwake.h"

#include <QFileInfo>

[[gnu::weak]] void StayAwake::update()
{
    ++services::stubs().stayAwakeCalls;
}

namespace Sandbox {

[[gnu::weak]] bool active()
{
    return services::stubs().sandboxActive;
}

[[gnu::weak]] std::optional<Command> command(const QString& wine, const QStringList& args)
{
    if (!services::stubs().profilePresent)
        return std::nullopt;
    return Command{QStringLiteral("/usr/bin/sandbox-exec"), QStringList{QStringLiteral("-f"), QStringLiteral("wine.sb"), wine} + args};
}

[[gnu::weak]] std::map<QString, QString> environment(const std::map<QString, QString>& env)
{
    auto out = env;
    out[QStringLiteral("SANDBOXED")] = QStringLiteral("1");
    return out;
}

[[gnu::weak]] bool sessionRunning()
{
    auto& s = services::stubs();
    ++s.sessionChecks;
    if (s.sessionRunningPasses > 0) {
        --s.sessionRunningPasses;
        return true;
    }
    return false;
}

[[gnu::weak]] QString realPath(const QString& path)
{
    const QString real = QFileInfo(path).canonicalFilePath();
    return real.isEmpty() ? path : real;
}

} // namespace Sandbox
