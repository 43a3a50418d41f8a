#include "platform/Browser.h"
#include "platform/ChildProcess.h"
#include "platform/Tools.h"
#include "platform/linux/DesktopRecord.h"

namespace platform {

bool openInBrowser(const QString& address)
{
    recordDesktop(QStringLiteral("open ") + address);
    SpawnOptions spawn;
    spawn.program = toolPath(QStringLiteral("/usr/bin/xdg-open"));
    spawn.arguments = {address};
    spawn.newSession = true;
    // The opener outlives this call; dropping the handle leaves it running
    // and still collects its end.
    return ChildProcess::start(spawn)->started();
}

} // namespace platform
