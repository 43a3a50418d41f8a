// The Windows user folders during a protected session, and the saved copy of
// the prefix's registry.
//
// Documents, Downloads, Music, Pictures and Videos of the Windows user are
// normally links to the user's own folders. A protected session must not
// reach them: Documents then leads to the exchange folder and the others
// are empty folders, while a list beside the prefix remembers where each
// link led. A list found inside the prefix (where a session could have
// written it) is read strictly: it can only lead back to the user's
// standard folders.

#include "Protected/Sandbox.h"

#include "Paths.h"
#include "Protected/Entries.h"
#include "Shell.h"
#include "Text.h"
#include "common/Files.h"
#include "common/User.h"
#include "platform/FileTree.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTextBoundaryFinder>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Sandbox {

using namespace entries;

namespace {

const QStringList& doorNames()
{
    static const QStringList names{QStringLiteral("Documents"), QStringLiteral("Downloads"), QStringLiteral("Music"),
                                   QStringLiteral("Pictures"), QStringLiteral("Videos")};
    return names;
}

// The user's own folder a Windows folder stands for.
QString macFolder(const QString& name)
{
    return name == QLatin1String("Videos") ? QStringLiteral("Movies") : name;
}

const QStringList& registryFiles()
{
    static const QStringList files{QStringLiteral("system.reg"), QStringLiteral("user.reg"), QStringLiteral("userdef.reg")};
    return files;
}

// The folder that holds the resolved prefix.
QString besideRealPrefix()
{
    return QFileInfo(realPath(Paths::prefix())).absolutePath();
}

QString oldDoorList()
{
    return Paths::prefix() + QStringLiteral("/.corvelle-folders");
}

// A list's text; none when it cannot be read or is not UTF-8. A link, or
// anything but a regular file, is not read, nor more than a list can
// sensibly hold.
std::optional<QString> readList(const QString& path)
{
    return text::readUtf8File(path, 1 << 20);
}

void writeDoors(const std::vector<DoorEntry>& entries)
{
    if (entries.empty())
        return;
    QByteArray text;
    for (const DoorEntry& e : entries)
        text += (e.name + QLatin1Char('|') + e.target).toUtf8() + '\n';
    common::writeAtomically(savedDoors(), text);   // a failed write is ignored
}

bool hasEntry(const std::vector<DoorEntry>& entries, const QString& name)
{
    return std::any_of(entries.begin(), entries.end(), [&name](const DoorEntry& e) { return e.name == name; });
}

// The Windows user's folder is a plain folder of the prefix (not a link
// leading elsewhere).
bool userDirIsOurs()
{
    return realPath(userDir()) == realPath(Paths::prefix()) + QStringLiteral("/drive_c/users/") + common::user::loginName();
}

// A symbolic link standing at the Windows user's folder (a session can
// plant one) is replaced by an empty plain folder before a session starts,
// as the user-folder links are: the link is removed, never followed, and
// what it led to is left as it is. Only where drive_c and drive_c/users
// are plain folders of the prefix.
void replaceUserDirLink()
{
    const QString users = Paths::prefix() + QStringLiteral("/drive_c/users");
    if (!isFolder(Paths::prefix() + QStringLiteral("/drive_c")) || !isFolder(users) || !isLink(userDir()))
        return;
    if (::unlink(local(userDir()).constData()) != 0 || ::mkdir(local(userDir()).constData(), 0755) != 0) {
        Shell::log(QStringLiteral("protected mode: the link at the Windows user folder could not be replaced: ") +
                   QString::fromLocal8Bit(std::strerror(errno)));
        return;
    }
    Shell::log(QStringLiteral("protected mode: the Windows user folder was a link, replaced by a plain folder"));
}

// The text cut into user-perceived characters: a carriage return and the
// line feed after it are one character, and so no line feed.
QStringList characters(const QString& text)
{
    QStringList out;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype from = 0;
    while (finder.toNextBoundary() >= 0) {
        const qsizetype to = finder.position();
        out << text.mid(from, to - from);
        from = to;
    }
    return out;
}

// Pieces of a line of characters cut at the separator: empty pieces are
// dropped, and after the first piece the rest stays whole (the first
// separator that follows a non-empty piece is the only cut).
QStringList cutOnce(const QStringList& line, const QString& separator)
{
    QStringList pieces;
    QString piece;
    qsizetype i = 0;
    for (; i < line.size(); ++i) {
        if (line[i] != separator) {
            piece += line[i];
            continue;
        }
        if (!piece.isEmpty()) {
            pieces << piece;
            piece.clear();
            ++i;
            break;
        }
    }
    if (!pieces.isEmpty()) {
        for (; i < line.size(); ++i)
            piece += line[i];
    }
    if (!piece.isEmpty())
        pieces << piece;
    return pieces;
}

// Copies a regular file (not through a link) to a new file.
bool copyFile(const QString& from, const QString& to)
{
    const int in = ::open(local(from).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (in < 0)
        return false;
    struct stat st {};
    bool ok = ::fstat(in, &st) == 0 && S_ISREG(st.st_mode);
    const int out = ok ? ::open(local(to).constData(), O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0644) : -1;
    ok = out >= 0 && platform::copyFileData(in, out, st.st_size) && ::fchmod(out, st.st_mode & 07777) == 0 &&
         ::fsync(out) == 0;
    if (out >= 0)
        ok = (::close(out) == 0) && ok;
    ::close(in);
    return ok;
}

} // namespace

QString userDir()
{
    return Paths::prefix() + QStringLiteral("/drive_c/users/") + common::user::loginName();
}

QString savedDoors()
{
    return besideRealPrefix() + QStringLiteral("/folders-") + QFileInfo(Paths::prefix()).fileName();
}

QString savedRegistry()
{
    return besideRealPrefix() + QStringLiteral("/registry-") + QFileInfo(Paths::prefix()).fileName();
}

bool doorsClosed()
{
    return status(savedDoors()).has_value() || status(oldDoorList()).has_value();
}

std::vector<DoorEntry> doorLines(const QString& text, bool strict)
{
    std::vector<DoorEntry> entries;
    const QString home = common::user::homeFolder();
    QStringList standard;
    for (const char* f : {"Documents", "Downloads", "Music", "Pictures", "Movies", "Desktop"})
        standard << home + QLatin1Char('/') + QLatin1String(f);

    QList<QStringList> lines{{}};
    for (const QString& c : characters(text)) {
        if (c == QLatin1String("\n"))
            lines.append(QStringList());
        else
            lines.last() << c;
    }
    for (const QStringList& line : lines) {
        if (line.isEmpty())
            continue;
        const QStringList pieces = cutOnce(line, QStringLiteral("|"));
        if (pieces.size() != 2 || !doorNames().contains(pieces[0]) || hasEntry(entries, pieces[0]))
            continue;
        QString target = pieces[1];
        if (strict && !standard.contains(target))
            target = home + QLatin1Char('/') + macFolder(pieces[0]);
        entries.push_back({pieces[0], target});
    }
    return entries;
}

void setDoors(bool closed)
{
    if (sessionRunning())
        return;
    if (closed)
        replaceUserDirLink();
    if (!userDirIsOurs()) {
        Shell::log(QStringLiteral("protected mode: the Windows user folder is not a plain folder of the prefix, its links "
                                  "are left alone"));
        return;
    }
    std::vector<DoorEntry> entries = doorLines(readList(savedDoors()).value_or(QString()), false);
    // A list inside the prefix may come from a session: strictly read, and
    // only for names the list outside does not have.
    if (const auto old = readList(oldDoorList())) {
        for (const DoorEntry& e : doorLines(*old, true))
            if (!hasEntry(entries, e.name))
                entries.push_back(e);
        writeDoors(entries);
    }
    ::unlink(local(oldDoorList()).constData());

    const QString base = userDir() + QLatin1Char('/');
    if (closed) {
        const QString exchangeFolder = exchange();
        QDir().mkpath(exchangeFolder);
        for (const QString& name : doorNames()) {
            const QString door = base + name;
            const auto target = linkTarget(door);
            if (!target || *target == exchangeFolder)
                continue;   // a plain folder, nothing there, or already closed
            if (!hasEntry(entries, name))
                entries.push_back({name, *target});
            ::unlink(local(door).constData());
            if (name == QLatin1String("Documents"))
                ::symlink(local(exchangeFolder).constData(), local(door).constData());
            else
                ::mkdir(local(door).constData(), 0755);
        }
        writeDoors(entries);
        return;
    }
    if (entries.empty())
        return;
    for (const DoorEntry& e : entries) {
        const QString door = base + e.name;
        const auto st = status(door);
        if (st && S_ISLNK(st->st_mode)) {
            ::unlink(local(door).constData());
        } else if (st) {
            const QDir folder(door);
            const bool readable = S_ISDIR(st->st_mode) && folder.isReadable();
            if (!readable || !folder.isEmpty(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot) ||
                ::rmdir(local(door).constData()) != 0) {
                Shell::log(QStringLiteral("protected mode: kept ") + e.name + QStringLiteral(", the game put files there"));
                continue;
            }
        }
        ::symlink(local(e.target).constData(), local(door).constData());
    }
    ::unlink(local(savedDoors()).constData());
}

bool registryKept()
{
    return status(savedRegistry() + QStringLiteral("/system.reg")).has_value();
}

void keepRegistry()
{
    if (sessionRunning() || registryKept())
        return;
    const QString saved = savedRegistry();
    platform::removeFolder(saved);
    QDir().mkpath(saved);
    for (const QString& name : registryFiles()) {
        const QString file = Paths::prefix() + QLatin1Char('/') + name;
        if (isRegularFile(file) && copyFile(file, saved + QLatin1Char('/') + name))
            continue;
        if (name == QLatin1String("system.reg")) {
            platform::removeFolder(saved);
            Shell::log(QStringLiteral("protected mode: the registry could not be copied"));
            return;
        }
    }
    Shell::log(QStringLiteral("protected mode: registry kept"));
}

void trustRegistry()
{
    if (sessionRunning() || !registryKept())
        return;
    const QString saved = savedRegistry();
    for (const QString& name : registryFiles()) {
        const QString from = saved + QLatin1Char('/') + name;
        if (!isRegularFile(from))
            continue;
        const QString file = Paths::prefix() + QLatin1Char('/') + name;
        const QString temp = file + QStringLiteral(".trusted");
        ::unlink(local(temp).constData());
        if (!copyFile(from, temp) || ::rename(local(temp).constData(), local(file).constData()) != 0) {
            Shell::log(QStringLiteral("protected mode: ") + name + QStringLiteral(" could not be put back"));
            ::unlink(local(temp).constData());
        }
    }
    platform::removeFolder(saved);
    Shell::log(QStringLiteral("protected mode: registry put back"));
}

} // namespace Sandbox
