// The session copy's entry and the user-folder links, as far as they exist
// yet: no copy is ever made, so a protected launch falls back to a plain
// start, and the links and the registry copy are never moved, so there is
// never anything to put back.

#include "Protected/Sandbox.h"

#include "Shell.h"

namespace Sandbox {

bool registryKept()
{
    return false;
}

bool doorsClosed()
{
    return false;
}

void setDoors(bool closed)
{
    Shell::log(QStringLiteral("protected mode: user-folder links not built yet; left as they are (asked: ") +
               (closed ? QStringLiteral("closed") : QStringLiteral("open")) + QLatin1Char(')'));
}

void trustRegistry()
{
    Shell::log(QStringLiteral("protected mode: registry copy not built yet; nothing to put back"));
}

bool enterCopy()
{
    Shell::log(QStringLiteral("protected mode: session copy not built yet"));
    return false;
}

} // namespace Sandbox
