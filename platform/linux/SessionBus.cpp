#include "platform/SessionBus.h"

#include <QDBusConnection>

namespace platform {

std::future<void> connectSessionBusAhead()
{
    // The connection is the process's: the thread only waits for it.
    return std::async(std::launch::async, [] { QDBusConnection::sessionBus(); });
}

} // namespace platform
