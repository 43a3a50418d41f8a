#pragma once
// What stands at a path, asked without following a symbolic link at its
// end: the protected mode's folders hold links the game may have made, and
// a link must count as the link it is, never as what it leads to.

#include <QByteArray>
#include <QString>

#include <optional>
#include <sys/stat.h>

namespace Sandbox::entries {

QByteArray local(const QString& path);
// The entry's status; none when nothing is there.
std::optional<struct stat> status(const QString& path);
// Anything is there, a dangling link included.
bool exists(const QString& path);
bool isFolder(const QString& path);
bool isRegularFile(const QString& path);
bool isLink(const QString& path);
// The destination of a symbolic link as it is written; none when path is
// not one.
std::optional<QString> linkTarget(const QString& path);

} // namespace Sandbox::entries
