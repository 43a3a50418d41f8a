/*
 * Answers who runs the program from the environment and the user database; an empty or missing
 * answer from one source leads to the other.
 */
#include "common/User.h"

#include <QFile>

#include <pwd.h>
#include <unistd.h>

namespace common::user {

namespace {

// The entry is the C library's own storage, which a later lookup may overwrite, so callers copy
// from it at once.
const passwd* account()
{
    return ::getpwuid(::getuid());
}

QString accountFolder()
{
    const passwd* pw = account();
    return pw && pw->pw_dir ? QFile::decodeName(pw->pw_dir) : QString();
}

} // namespace

QString homeFolder()
{
    const QString home = qEnvironmentVariable("HOME");
    return home.isEmpty() ? accountFolder() : home;
}

QString accountHomeFolder()
{
    const QString folder = accountFolder();
    return folder.isEmpty() ? qEnvironmentVariable("HOME") : folder;
}

QString loginName()
{
    if (const passwd* pw = account(); pw && pw->pw_name)
        return QFile::decodeName(pw->pw_name);
    return qEnvironmentVariable("USER");
}

} // namespace common::user
