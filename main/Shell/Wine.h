#pragma once
// The Wine layer on the runner: the current engine's Wine environment, the
// command that runs its wine (wrapped in the sandbox while protected mode is
// active), running and starting Wine programs, ending the Wine session.

#include "Shell/Run.h"

#include <QCoroTask>
#include <QString>
#include <QStringList>

namespace Shell {

struct WineCommand {
    QString exe;
    QStringList args;
    Env env;
    bool clean = false;
};

Env wineEnv();
WineCommand wineCommand(const QStringList& args);
WineCommand wineCommand(const QStringList& args, const Env& env);
QCoro::Task<QString> wine(const QStringList& args);
Task spawnWine(const QStringList& args);
Task spawnWine(const QStringList& args, const Env& env, const QString& log = {});
QCoro::Task<> stopWineSession();

} // namespace Shell
