/*
 * Both forms end in a single pkexec run awaited to its end: the string form splits its words and
 * calls the list form, which rejects an empty program.
 */
#include "Shell/Admin.h"

#include "Shell/Run.h"
#include "platform/Tools.h"

namespace Shell {

QCoro::Task<bool> runAdmin(const QStringList& command)
{
    if (command.isEmpty() || command.first().isEmpty())
        co_return false;
    const Finished r = co_await runToEnd(platform::toolPath(QStringLiteral("/usr/bin/pkexec")), command);
    co_return r.started && r.status == 0;
}

QCoro::Task<bool> runAdmin(const QString& command)
{
    co_return co_await runAdmin(command.split(QLatin1Char(' '), Qt::SkipEmptyParts));
}

} // namespace Shell
