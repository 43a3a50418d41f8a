// The session copy: a protected session runs on a copy of the game folder
// made just before it; afterwards only the game's own data files come back
// into the real folder and the copy is thrown away.
//
// Beside the prefix (named "prefix" or "prefix-arm64" below as <name>):
//   <name>-home             the real folder while the copy is in place
//   <name>-copying-<secs>   a copy being made (one a crash left is swept)
//   <name>-discard-<secs>   a copy on its way out (swept in the background)
//   <name>-kept-<secs>      a copy that holds data which could not be carried
//                           back; never swept: the user is told where it is
// Every step leaves the folders so that the next call finishes the work,
// whatever moment a crash picked.

#include "Protected/Sandbox.h"

#include "Clock.h"
#include "Localisation.h"
#include "Notifier.h"
#include "Paths.h"
#include "Protected/Entries.h"
#include "Protected/PausePoint.h"
#include "Shell.h"
#include "Text.h"
#include "common/User.h"
#include "platform/FileTree.h"
#include "platform/ProcessTable.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QThread>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace Sandbox {

using namespace entries;

namespace {

// Carried-back files are at most this large.
constexpr qint64 kCarryLimit = 67108864;
// The .NET BinaryFormatter's serialisation header: such files never come back.
constexpr unsigned char kBinaryFormatter[9] = {0x00, 0x01, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF};
// Files that could not be carried back, each named in the log, up to this many.
constexpr int kNamedFailures = 20;

// The folder that holds the prefix, and the prefix folder's name (neither
// resolved).
QString beside()
{
    return QFileInfo(Paths::prefix()).absolutePath();
}

QString prefixName()
{
    return QFileInfo(Paths::prefix()).fileName();
}

qint64 secondsNow()
{
    return Clock::get().now().toSecsSinceEpoch();
}

// Renames from to to unless something stands there already (EEXIST); 0 or
// the error number.
int renameNew(const QString& from, const QString& to)
{
    if (::renameat2(AT_FDCWD, local(from).constData(), AT_FDCWD, local(to).constData(), RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL)
        return errno;
    // A file system that cannot rename without replacing.
    if (exists(to))
        return EEXIST;
    return ::rename(local(from).constData(), local(to).constData()) == 0 ? 0 : errno;
}

// Renames from to beside/<name><tag><seconds>, taking the next free number
// when that name is taken (two copies put away within one second). The
// name used in *to; 0 or the error number.
int moveAway(const QString& from, const QString& tag, QString* to)
{
    const QString stem = beside() + QLatin1Char('/') + prefixName() + tag;
    for (qint64 n = secondsNow(), tries = 0; tries < 1000; ++n, ++tries) {
        const QString name = stem + QString::number(n);
        const int error = renameNew(from, name);
        if (error == 0 && to)
            *to = name;
        if (error != EEXIST)
            return error;
    }
    return EEXIST;
}

// A name of ours that the sweep removes: <name><tag> and digits only.
bool sweptName(const QString& entry, const QString& name)
{
    for (const char* tag : {"-discard-", "-copying-"}) {
        const QString stem = name + QLatin1String(tag);
        if (!entry.startsWith(stem) || entry.size() == stem.size())
            continue;
        const QStringView rest = QStringView(entry).mid(stem.size());
        if (std::all_of(rest.begin(), rest.end(), [](QChar c) { return c >= QLatin1Char('0') && c <= QLatin1Char('9'); }))
            return true;
    }
    return false;
}

// ---- carry-back ----------------------------------------------------------

// The game's data area, below a game folder.
QStringList dataArea()
{
    return {QStringLiteral("drive_c"), QStringLiteral("users"), common::user::loginName(), QStringLiteral("AppData"),
            QStringLiteral("Local"), QStringLiteral("Apps"), QStringLiteral("2.0"), QStringLiteral("Data")};
}

// Opens the folder at path, then each name in turn inside the last, never
// through a symbolic link; -1 when any step fails.
int openChain(const QString& path, const QStringList& names)
{
    int fd = ::open(local(path).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (const QString& name : names) {
        if (fd < 0)
            break;
        const int next = platform::openFolderAt(fd, local(name).constData());
        ::close(fd);
        fd = next;
    }
    return fd;
}

// A path for the log: control bytes, and every byte of a path that is not
// UTF-8, written as \xNN.
QString printable(const std::vector<QByteArray>& parts)
{
    QByteArray joined;
    for (const QByteArray& p : parts)
        joined += (joined.isEmpty() ? "" : "/") + p;
    QString out;
    if (const auto text = text::decodeUtf8(joined)) {
        for (QChar c : *text)
            out += c.unicode() < 0x20 || c.unicode() == 0x7F ? QString::asprintf("\\x%02X", c.unicode()) : QString(c);
        return out;
    }
    for (unsigned char c : joined)
        out += c < 0x20 || c >= 0x7F ? QString::asprintf("\\x%02X", c) : QString(QLatin1Char(char(c)));
    return out;
}

// The lower-cased extension of a file name: what follows its last dot,
// unless that dot begins the name.
QString extensionOf(const QString& name)
{
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    return dot <= 0 ? QString() : name.mid(dot + 1).toLower();
}

bool versionFolder(const QString& part)
{
    return std::all_of(part.begin(), part.end(), [](QChar c) { return c.isNumber() || c == QLatin1Char('.'); });
}

// Whether a path below the data area names a data file that comes back.
bool qualifies(const QStringList& parts)
{
    if (parts.size() < 6 || parts[3] != QLatin1String("Data"))
        return false;
    for (const QString& p : parts)
        if (p.isEmpty() || p == QLatin1String(".."))
            return false;
    const bool settings = parts.size() == 6 && parts[5] == QLatin1String("user.config") && versionFolder(parts[4]);
    if (!settings && parts[4] != QLatin1String("AppFiles"))
        return false;
    static const QStringList kinds{QString(), QStringLiteral("dat"), QStringLiteral("xml"), QStringLiteral("config")};
    return kinds.contains(extensionOf(parts.last()));
}

// Whether a folder below the data area can hold a file that comes back.
bool worthEntering(const QStringList& parts)
{
    if (parts.size() >= 4 && parts[3] != QLatin1String("Data"))
        return false;
    if (parts.size() >= 5 && parts[4] != QLatin1String("AppFiles"))
        return parts.size() == 5 && versionFolder(parts[4]);
    return true;
}

int openForcing(int folderFd, const char* name, int flags)
{
    int fd = ::openat(folderFd, name, flags);
    if (fd >= 0 || errno != EACCES)
        return fd;
    // The session took its own right away; the copy is ours to give it back.
    const int path = ::openat(folderFd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    struct stat st {};
    if (path < 0 || ::fstat(path, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (path >= 0)
            ::close(path);
        errno = EACCES;
        return -1;
    }
    char magic[64];
    std::snprintf(magic, sizeof magic, "/proc/self/fd/%d", path);
    const bool changed = ::chmod(magic, (st.st_mode & 07777) | S_IRUSR) == 0;
    ::close(path);
    if (!changed)
        return errno = EACCES, -1;
    return ::openat(folderFd, name, flags);
}

class CarryBack {
public:
    CarryBack(int source, int target) : m_source(source), m_target(target) {}
    ~CarryBack() { closeFolder(); }

    CarryBackResult run()
    {
        platform::WalkCallbacks walk;
        walk.enter = [this](const std::vector<QByteArray>& raw) {
            const auto parts = texts(raw);
            return parts && worthEntering(*parts);
        };
        walk.entry = [this](const platform::WalkEntry& e) { file(e); };
        walk.unreadable = [this](const std::vector<QByteArray>& raw, int error) { failed(raw, error); };
        platform::walkFolder(m_source, walk);
        closeFolder();
        return m_result;
    }

private:
    // The names as text; a name that is not UTF-8 is skipped with a line.
    std::optional<QStringList> texts(const std::vector<QByteArray>& raw)
    {
        QStringList parts;
        for (const QByteArray& bytes : raw) {
            const auto text = text::decodeUtf8(bytes);
            if (!text) {
                Shell::log(QStringLiteral("protected mode: skipped a name that is not UTF-8: ") + printable(raw));
                return std::nullopt;
            }
            parts << *text;
        }
        return parts;
    }

    void failed(const std::vector<QByteArray>& raw, int error)
    {
        if (m_result.failed++ < kNamedFailures)
            Shell::log(QStringLiteral("protected mode: could not take over ") + printable(raw) + QStringLiteral(" (") +
                       QString::number(error) + QLatin1Char(')'));
    }

    void file(const platform::WalkEntry& e)
    {
        const auto parts = texts(e.parts);
        if (!parts || !qualifies(*parts))
            return;
        // A link is never opened, and a FIFO never waited for.
        const int in = openForcing(e.folderFd, e.name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
        if (in < 0) {
            if (errno != ELOOP && errno != ENXIO && errno != ENOENT)
                failed(e.parts, errno);
            return;
        }
        const int error = take(in, e);
        ::close(in);
        if (error > 0)
            failed(e.parts, error);
    }

    // 0: taken over, -1: not one to take over, else the error number.
    int take(int in, const platform::WalkEntry& e)
    {
        struct stat st {};
        if (::fstat(in, &st) != 0)
            return errno;
        if (!S_ISREG(st.st_mode) || st.st_size > kCarryLimit)
            return -1;
        // The signature is read at offset 0 explicitly; the copy below
        // starts at offset 0 too, whatever this read did.
        unsigned char head[9];
        const ssize_t n = ::pread(in, head, sizeof head, 0);
        if (n < 0)
            return errno;
        if (n == 9 && std::memcmp(head, kBinaryFormatter, 9) == 0)
            return -1;
        const int folder = targetFolder(e.parts);
        if (folder < 0)
            return errno ? errno : ENOTDIR;
        const QByteArray leaf(e.name);
        struct stat existing {};
        if (::fstatat(folder, leaf.constData(), &existing, AT_SYMLINK_NOFOLLOW) == 0) {
            if (!S_ISREG(existing.st_mode))
                return EEXIST;   // a link or a folder stands where the file goes
            if (existing.st_size == st.st_size && existing.st_mtim.tv_sec == st.st_mtim.tv_sec)
                return -1;       // unchanged
        } else if (errno != ENOENT) {
            return errno;
        }
        const QByteArray temp = leaf + ".corvelle-new";
        ::unlinkat(folder, temp.constData(), 0);
        const int out = ::openat(folder, temp.constData(), O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (out < 0)
            return errno;
        const timespec times[2] = {st.st_atim, st.st_mtim};
        bool ok = platform::copyFileData(in, out, st.st_size) && ::fchmod(out, st.st_mode & 07777) == 0 &&
                  ::futimens(out, times) == 0 && ::fsync(out) == 0;
        int error = ok ? 0 : errno;
        if (::close(out) != 0 && ok) {
            ok = false;
            error = errno;
        }
        if (ok && ::renameat(folder, temp.constData(), folder, leaf.constData()) != 0) {
            ok = false;
            error = errno;
        }
        if (!ok) {
            ::unlinkat(folder, temp.constData(), 0);
            return error ? error : EIO;
        }
        m_renamed = true;
        ++m_result.copied;
        return 0;
    }

    // The target folder of a file (its parts but the last), made where
    // missing (mode 0755) and never through a link; -1 with errno.
    int targetFolder(const std::vector<QByteArray>& parts)
    {
        QByteArray key;
        for (size_t i = 0; i + 1 < parts.size(); ++i)
            key += parts[i] + '\0';
        if (m_folder >= 0 && key == m_folderKey)
            return m_folder;
        closeFolder();
        if (m_target < 0)
            return errno = ENOENT, -1;
        int fd = ::fcntl(m_target, F_DUPFD_CLOEXEC, 0);
        for (size_t i = 0; fd >= 0 && i + 1 < parts.size(); ++i) {
            const char* name = parts[i].constData();
            int next = platform::openFolderAt(fd, name);
            if (next < 0 && errno == ENOENT && ::mkdirat(fd, name, 0755) == 0)
                next = platform::openFolderAt(fd, name);
            const int error = errno;
            ::close(fd);
            errno = error;
            fd = next;
        }
        if (fd < 0)
            return -1;
        m_folder = fd;
        m_folderKey = key;
        return fd;
    }

    // The renames in a folder reach the disk with the folder.
    void closeFolder()
    {
        if (m_folder < 0)
            return;
        if (m_renamed)
            ::fsync(m_folder);
        ::close(m_folder);
        m_folder = -1;
        m_renamed = false;
    }

    int m_source;
    int m_target;
    int m_folder = -1;
    QByteArray m_folderKey;
    bool m_renamed = false;
    CarryBackResult m_result;
};

void writeFile(const QString& path, const QByteArray& data)
{
    QFile f(path);
    if (f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        f.write(data);
}

} // namespace

CarryBackResult carryBackFiles(const QString& from, const QString& to)
{
    const QStringList area = dataArea();
    const int source = openChain(from, area);
    if (source < 0)
        return {};
    const int target = openChain(to, area);
    CarryBackResult result = CarryBack(source, target).run();
    ::close(source);
    if (target >= 0)
        ::close(target);
    return result;
}

int carryBack(const QString& from, const QString& to)
{
    return carryBackFiles(from, to).copied;
}

bool killStragglers()
{
    QStringList folders;
    for (const QString& f : {Paths::arm64Runtime(), Paths::support() + QStringLiteral("/wine"), Paths::prefix(), home()}) {
        const QString real = realPath(f);
        if (real.size() > 1)
            folders << real + QLatin1Char('/');
    }
    const pid_t self = ::getpid();
    const uid_t user = ::getuid();
    platform::ProcessTable& table = platform::ProcessTable::current();
    // Found by the program they run, never by name alone.
    const auto stragglers = [&]() {
        std::vector<pid_t> out;
        for (const platform::ProcessInfo& p : table.list()) {
            if (p.pid <= 0 || p.pid == self || !p.user || *p.user != user || p.executable.isEmpty())
                continue;
            if (std::any_of(folders.begin(), folders.end(), [&p](const QString& f) { return p.executable.startsWith(f); }))
                out.push_back(p.pid);
        }
        return out;
    };
    for (int round = 0; round < 5; ++round) {
        const std::vector<pid_t> left = stragglers();
        if (left.empty())
            return true;
        if (round == 0)
            Shell::log(QStringLiteral("protected mode: stopping %1 leftover process(es) of the session").arg(left.size()));
        for (pid_t pid : left)
            table.kill(pid, SIGKILL);
        QThread::msleep(200);
    }
    return stragglers().empty();
}

bool enterCopy()
{
    if (sessionRunning()) {
        Shell::log(QStringLiteral("protected mode: a Wine session still runs, no copy made"));
        return false;
    }
    if (onCopy())
        leaveCopy();
    const QString prefix = Paths::prefix();
    if (onCopy() || !isFolder(prefix)) {
        Shell::log(QStringLiteral("protected mode: the game's folder is not where it should be"));
        return false;
    }
    QElapsedTimer took;
    took.start();
    if (::rename(local(prefix).constData(), local(home()).constData()) != 0) {
        Shell::log(QStringLiteral("protected mode: could not move the game's folder aside (%1)").arg(errno));
        return false;
    }
    pausePoint("moved-aside");
    // The copy is made under a name of its own and takes the prefix's name
    // in one step, so the prefix is never a half-made copy.
    const QString stem = beside() + QLatin1Char('/') + prefixName() + QStringLiteral("-copying-");
    QString staging;
    for (qint64 n = secondsNow(); staging.isEmpty() || exists(staging); ++n)
        staging = stem + QString::number(n);
    platform::CloneOptions options;
    bool paused = false;
    options.progress = [&paused](const platform::CloneOutcome& sofar) {
        if (!paused && sofar.shared + sofar.copied > 0) {
            paused = true;
            pausePoint("cloning");
        }
    };
    int error = platform::cloneFolder(home(), staging, options).error;
    if (error == 0 && (error = renameNew(staging, prefix)) != 0)
        platform::removeFolder(staging);
    if (error != 0) {
        ::rename(local(home()).constData(), local(prefix).constData());
        Shell::log(QStringLiteral("protected mode: could not copy the game's folder (%1); the disk may not be APFS").arg(error));
        return false;
    }
    Shell::log(QString::asprintf("protected mode: game copied for this session in %.1f s",
                                 static_cast<double>(took.elapsed()) / 1000.0));
    return true;
}

void leaveCopy()
{
    if (!onCopy())
        return;
    if (sessionRunning()) {
        Shell::log(QStringLiteral("protected mode: the copy is still in use"));
        return;
    }
    if (!killStragglers()) {
        Shell::log(QStringLiteral("protected mode: a process of the session would not stop"));
        return;
    }
    const QString prefix = Paths::prefix();
    if (isFolder(prefix)) {
        const CarryBackResult carried = carryBackFiles(prefix, home());
        pausePoint("carried-back");
        // The newest data is never thrown away: a copy holding a file that
        // did not come back is kept under a name the sweep leaves alone.
        const bool keep = carried.failed > 0;
        QString movedTo;
        const int error = moveAway(prefix, keep ? QStringLiteral("-kept-") : QStringLiteral("-discard-"), &movedTo);
        if (error != 0) {
            Shell::log(QStringLiteral("protected mode: could not move the copy away (%1)").arg(error));
            return;
        }
        pausePoint("discard-renamed");
        if (keep) {
            Shell::log(QStringLiteral("protected mode: session copy closed, %1 data files taken over; %2 could not be, "
                                      "the copy is kept in %3")
                           .arg(carried.copied)
                           .arg(carried.failed)
                           .arg(movedTo));
            Notifier::post(L(QStringLiteral("Some of MTGO's files from the protected session could not be saved. "
                                            "The session's copy of the game is kept in %@."),
                             {movedTo}));
        } else {
            Shell::log(QStringLiteral("protected mode: session copy closed, %1 data files taken over").arg(carried.copied));
        }
    }
    if (::rename(local(home()).constData(), local(prefix).constData()) == 0)
        removeDiscarded();
    else
        Shell::log(QStringLiteral("protected mode: could not give the game's folder its name back (%1)").arg(errno));
}

void removeDiscarded()
{
    const QString folder = beside();
    const QString name = prefixName();
    QStringList doomed;
    const QDir dir(folder);
    for (const QString& entry : dir.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)) {
        if (sweptName(entry, name))
            doomed << folder + QLatin1Char('/') + entry;
    }
    if (doomed.isEmpty())
        return;
    // The one slow step never holds up the caller. It touches nothing but
    // the folders named here and follows no link out of them.
    std::thread([doomed] {
        ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 10);
        for (const QString& path : doomed)
            platform::removeFolder(path);
    }).detach();
}

bool carryBackTest(const QString& folder)
{
    const QString rel = QStringLiteral("drive_c/users/") + common::user::loginName() + QStringLiteral("/AppData/Local/Apps/2.0/Data/a/b/app/Data");
    const QString copy = folder + QStringLiteral("/copy");
    const QString realHome = folder + QStringLiteral("/home");
    const QString x = copy + QLatin1Char('/') + rel + QStringLiteral("/AppFiles/X");
    QDir().mkpath(x);
    QDir().mkpath(copy + QLatin1Char('/') + rel + QStringLiteral("/3.4.5.6"));
    QDir().mkpath(realHome + QLatin1Char('/') + rel);
    writeFile(x + QStringLiteral("/user_settings"), "<settings/>");
    writeFile(x + QStringLiteral("/mtgo_game_history"), QByteArray("\x00\x01\x00\x00\x00\xFF\xFF\xFF\xFF\x01\x00", 11));
    writeFile(x + QStringLiteral("/evil.dll"), "MZ");
    QFile::link(QStringLiteral("/etc/hosts"), x + QStringLiteral("/link.xml"));
    writeFile(copy + QLatin1Char('/') + rel + QStringLiteral("/3.4.5.6/user.config"), "<configuration/>");

    const int n = carryBack(copy, realHome);
    const QString back = realHome + QLatin1Char('/') + rel;
    const struct {
        const char* text;
        bool ok;
    } checks[] = {
        {"two files taken over", n == 2},
        {"settings came back", exists(back + QStringLiteral("/AppFiles/X/user_settings"))},
        {"user.config came back", exists(back + QStringLiteral("/3.4.5.6/user.config"))},
        {"BinaryFormatter file left out", !exists(back + QStringLiteral("/AppFiles/X/mtgo_game_history"))},
        {"program file left out", !exists(back + QStringLiteral("/AppFiles/X/evil.dll"))},
        {"link left out", !exists(back + QStringLiteral("/AppFiles/X/link.xml"))},
        {"nothing again the second time", carryBack(copy, realHome) == 0},
    };
    bool all = true;
    for (const auto& c : checks) {
        text::printLine(checkLine(QLatin1String(c.text), c.ok));
        all = all && c.ok;
    }
    return all;
}

} // namespace Sandbox
