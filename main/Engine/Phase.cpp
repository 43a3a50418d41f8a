/*
 * Gives each phase kind a fixed text for logs and the support report.
 */
#include "Engine/Phase.h"

QString Phase::logName(Kind kind)
{
    switch (kind) {
    case Kind::checking: return QStringLiteral("checking");
    case Kind::needsRosetta: return QStringLiteral("needsRosetta");
    case Kind::needsInstall: return QStringLiteral("needsInstall");
    case Kind::installing: return QStringLiteral("installing");
    case Kind::ready: return QStringLiteral("ready");
    case Kind::launching: return QStringLiteral("launching");
    case Kind::running: return QStringLiteral("running");
    case Kind::failed: return QStringLiteral("failed");
    }
    // Reached only by a value outside the enum; without a default, compilers can warn about a kind
    // missing from the switch.
    return QStringLiteral("checking");
}
