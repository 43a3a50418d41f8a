// Repair and support reports.

#include "Engine/Engine.h"

#include "Paths.h"

#include "platform/Workspace.h"

#include <QUrl>

void Engine::repair()
{
    Shell::log(QStringLiteral("repair: not built yet; nothing was changed"));
}

void Engine::openLogs()
{
    platform::openURL(QUrl::fromLocalFile(Paths::logs()));
}

void Engine::createSupportReport()
{
    Shell::log(QStringLiteral("support report: not built yet; no report was made"));
}

QCoro::Task<std::optional<QString>> Engine::makeSupportZip(std::optional<qint64> capBytes)
{
    Q_UNUSED(capBytes)
    Shell::log(QStringLiteral("support report: not built yet; no archive was made"));
    co_return std::nullopt;
}
