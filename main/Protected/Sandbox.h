#pragma once
// The protected mode: Wine under the sandbox profile on a per-session copy
// of the game folder. Only what the process runner and the window control
// call is declared here so far.

#include <QString>
#include <QStringList>

#include <map>
#include <optional>

namespace Sandbox {

struct Command {
    QString program;
    QStringList args;
};

// Whether Wine runs inside the profile (held in memory under the one lock).
bool active();
// The program and arguments that run `wine` (its path and arguments) inside
// the profile; nothing when the profile is missing.
std::optional<Command> command(const QString& wine, const QStringList& args);
// The complete environment of a sandboxed run, built from the given one.
std::map<QString, QString> environment(const std::map<QString, QString>& env);
// True while the Wine server socket of the protected session exists.
bool sessionRunning();
// The path with symbolic links resolved, or unchanged when it cannot be.
QString realPath(const QString& path);

} // namespace Sandbox
