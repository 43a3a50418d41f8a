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
#include "common/Threads.h"
#include "common/User.h"
#include "platform/FileTree.h"
#include "platform/ProcessTable.h"
#include "platform/SandboxExec.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QThread>

#include <cerrno>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace Sandbox {

using namespace entries;

namespace {

// One leave or entry at a time changes the folders beside the prefix.
std::mutex g_copyLock;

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

// Renames from to <stem><seconds>, taking the next free number when that
// name is taken (two copies put away within one second). The name used in
// *to; 0 or the error number.
int moveAway(const QString& from, const QString& stem, qint64 seconds, QString* to)
{
    for (qint64 n = seconds, tries = 0; tries < 1000; ++n, ++tries) {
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

// A path for the log: control bytes, and every byte of a path that is not
// UTF-8, written as \xNN.
QString printable(const std::vector<QByteArray>& parts, size_t from = 0)
{
    QByteArray joined;
    for (size_t i = from; i < parts.size(); ++i)
        joined += (i == from ? "" : "/") + parts[i];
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

// The names from the index on as text. A byte that is not UTF-8 becomes
// U+FFFD, which no rule below takes for a letter of a fixed name, a digit
// or a dot: a name is judged by its bytes.
QStringList texts(const std::vector<QByteArray>& raw, size_t from)
{
    QStringList parts;
    for (size_t i = from; i < raw.size(); ++i)
        parts << QString::fromUtf8(raw[i]);
    return parts;
}

bool allUtf8(const std::vector<QByteArray>& raw)
{
    return std::all_of(raw.begin(), raw.end(), [](const QByteArray& name) { return text::decodeUtf8(name).has_value(); });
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

bool writeAll(int fd, const char* data, size_t size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return n == 0 ? (errno = EIO, false) : false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Reads size bytes from offset 0; false (errno set) when fewer were there.
bool readAll(int fd, char* data, size_t size)
{
    off_t at = 0;
    while (size > 0) {
        const ssize_t n = ::pread(fd, data, size, at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return n == 0 ? (errno = EIO, false) : false;
        data += n;
        at += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Files up to this size are read in one call.
constexpr qint64 kReadWhole = 256 * 1024;

// The copy's data area is walked from the copy's top, so that a folder of
// the area the session made unreadable is opened as the walk opens every
// folder (it is the copy's own); what stands where a folder of the area
// should be and is not one counts as data that could not come back.
// The real folder's data area is made where it is missing, one folder at a
// time and never through a link.
// The files taken over reach the disk together, with one sync of the real
// folder's file system at the end (one flush instead of one per file):
// until the sync is done the copy, which still holds them, is not moved
// away, and after a crash the next leave takes over again whatever did not
// reach the disk (a file's data reaches it before its size does).
class CarryBack {
public:
    CarryBack(int source, int target, std::vector<QByteArray> area, const std::function<void(int)>& progress)
        : m_source(source), m_target(target), m_progress(progress), m_area(std::move(area))
    {
    }
    ~CarryBack() { closeFolder(); }

    CarryBackResult run()
    {
        platform::WalkCallbacks walk;
        walk.enter = [this](const std::vector<QByteArray>& parts) {
            const size_t depth = parts.size();
            if (depth <= m_area.size())
                return parts.back() == m_area[depth - 1];
            return worthEntering(texts(parts, m_area.size()));
        };
        walk.entry = [this](const platform::WalkEntry& e) { entry(e); };
        walk.unreadable = [this](const std::vector<QByteArray>& parts, int error) { failed(parts, error); };
        platform::walkFolder(m_source, walk);
        sharedFiles();
        closeFolder();
        if (m_result.copied > 0 && ::syncfs(m_target) != 0) {
            Shell::log(QStringLiteral("protected mode: the data files taken over could not be written to the disk (%1)")
                           .arg(errno));
            ++m_result.failed;
        }
        if (m_result.failed > kNamedFailures)
            Shell::log(QStringLiteral("protected mode: %1 more data files could not be taken over")
                           .arg(m_result.failed - kNamedFailures));
        return m_result;
    }

private:
    struct Shared {
        dev_t dev;
        ino_t ino;
        nlink_t links;
        std::vector<QByteArray> parts;
    };

    void failed(const std::vector<QByteArray>& parts, int error)
    {
        if (m_result.failed++ < kNamedFailures)
            Shell::log(QStringLiteral("protected mode: could not take over ") +
                       printable(parts, parts.size() > m_area.size() ? m_area.size() : 0) + QStringLiteral(" (") +
                       QString::number(error) + QLatin1Char(')'));
    }

    void entry(const platform::WalkEntry& e)
    {
        const size_t depth = e.parts.size();
        if (depth <= m_area.size()) {
            // A link or a file standing for a folder of the data area.
            if (e.parts.back() == m_area[depth - 1] && e.type != DT_UNKNOWN)
                failed(e.parts, e.type == DT_LNK ? ELOOP : ENOTDIR);
            return;
        }
        // A link is never opened, and a FIFO never waited for.
        if (e.type != DT_REG || !qualifies(texts(e.parts, m_area.size())))
            return;
        if (++m_looked % 64 == 0 && m_progress)
            m_progress(m_looked);
        // A name the real folder's Windows side could not give back as it is.
        if (!allUtf8(e.parts)) {
            failed(e.parts, EILSEQ);
            return;
        }
        // A file the session made unreadable is not made readable: the mode
        // is the file's, and the file may have other names elsewhere.
        const int in = ::openat(e.folderFd, e.name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
        if (in < 0) {
            if (errno != ELOOP && errno != ENXIO && errno != ENOENT)
                failed(e.parts, errno);
            return;
        }
        struct stat st {};
        int error = ::fstat(in, &st) == 0 ? 0 : errno;
        if (error == 0 && S_ISREG(st.st_mode) && st.st_nlink > 1) {
            // Decided once every name of the file in the copy is known.
            m_shared.push_back({st.st_dev, st.st_ino, st.st_nlink, e.parts});
        } else if (error == 0) {
            error = take(in, st, e.parts);
        }
        ::close(in);
        if (error > 0)
            failed(e.parts, error);
    }

    // 0: taken over (or on its way), -1: not one to take over, else the
    // error number.
    int take(int in, const struct stat& st, const std::vector<QByteArray>& parts)
    {
        if (!S_ISREG(st.st_mode) || st.st_size > kCarryLimit)
            return -1;
        // A small file is read whole, its signature with it; of a larger one
        // the signature first. Both are read from offset 0.
        const bool whole = st.st_size <= kReadWhole;
        QByteArray data(whole ? static_cast<qsizetype>(st.st_size) : qsizetype(9), Qt::Uninitialized);
        if (whole && !readAll(in, data.data(), static_cast<size_t>(data.size())))
            return errno;
        if (!whole) {
            const ssize_t n = ::pread(in, data.data(), 9, 0);
            if (n < 0)
                return errno;
            data.truncate(n);
        }
        if (data.size() >= 9 && std::memcmp(data.constData(), kBinaryFormatter, 9) == 0)
            return -1;
        const int folder = targetFolder(parts);
        if (folder < 0)
            return errno ? errno : ENOTDIR;
        const QByteArray& leaf = parts.back();
        struct stat existing {};
        if (::fstatat(folder, leaf.constData(), &existing, AT_SYMLINK_NOFOLLOW) == 0) {
            if (!S_ISREG(existing.st_mode))
                return EEXIST;   // a link or a folder stands where the file goes
            // The copy keeps nanosecond times: only a file of the same size
            // and the very same modification time is untouched.
            if (existing.st_size == st.st_size && existing.st_mtim.tv_sec == st.st_mtim.tv_sec &&
                existing.st_mtim.tv_nsec == st.st_mtim.tv_nsec)
                return -1;
        } else if (errno != ENOENT) {
            return errno;
        }
        const QByteArray temp = leaf + ".corvelle-new";
        constexpr int kCreate = O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC;
        int out = ::openat(folder, temp.constData(), kCreate, 0644);
        if (out < 0 && errno == EEXIST && ::unlinkat(folder, temp.constData(), 0) == 0)
            out = ::openat(folder, temp.constData(), kCreate, 0644);
        if (out < 0)
            return errno;
        const timespec times[2] = {st.st_atim, st.st_mtim};
        const bool ok = (whole ? writeAll(out, data.constData(), static_cast<size_t>(data.size()))
                               : platform::copyFileData(in, out, st.st_size)) &&
                        ::fchmod(out, st.st_mode & 07777) == 0 && ::futimens(out, times) == 0;
        if (!ok) {
            const int error = errno ? errno : EIO;
            ::close(out);
            ::unlinkat(folder, temp.constData(), 0);
            return error;
        }
        if (::close(out) != 0) {
            const int error = errno;
            ::unlinkat(folder, temp.constData(), 0);
            return error;
        }
        if (::renameat(folder, temp.constData(), folder, leaf.constData()) != 0) {
            const int error = errno;
            ::unlinkat(folder, temp.constData(), 0);
            return error;
        }
        ++m_result.copied;
        return 0;
    }

    void closeFolder()
    {
        if (m_folder >= 0)
            ::close(m_folder);
        m_folder = -1;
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

    // Files with more than one name: taken over only when each of their
    // names lies in the copy (a name outside would let the session hand in
    // a file from outside, or have its mode or data changed there).
    void sharedFiles()
    {
        if (m_shared.empty())
            return;
        std::map<std::pair<dev_t, ino_t>, nlink_t> names;
        for (const Shared& s : m_shared)
            names[{s.dev, s.ino}] = 0;
        platform::WalkCallbacks count;
        bool complete = true;
        count.entry = [&names](const platform::WalkEntry& e) {
            struct stat st {};
            if (e.type != DT_REG || ::fstatat(e.folderFd, e.name, &st, AT_SYMLINK_NOFOLLOW) != 0)
                return;
            const auto it = names.find({st.st_dev, st.st_ino});
            if (it != names.end())
                ++it->second;
        };
        count.unreadable = [&complete](const std::vector<QByteArray>&, int) { complete = false; };
        platform::walkFolder(m_source, count);
        for (const Shared& s : m_shared) {
            if (!complete || names[{s.dev, s.ino}] != s.links) {
                failed(s.parts, EMLINK);
                continue;
            }
            const int in = reopen(s);
            if (in < 0) {
                failed(s.parts, errno);
                continue;
            }
            struct stat st {};
            const int error = ::fstat(in, &st) == 0 ? take(in, st, s.parts) : errno;
            ::close(in);
            if (error > 0)
                failed(s.parts, error);
        }
    }

    // The file of the copy at parts again, never through a link, and only
    // when it is still the one that was counted.
    int reopen(const Shared& s)
    {
        int fd = ::fcntl(m_source, F_DUPFD_CLOEXEC, 0);
        for (size_t i = 0; fd >= 0 && i + 1 < s.parts.size(); ++i) {
            const int next = platform::openFolderAt(fd, s.parts[i].constData());
            const int error = errno;
            ::close(fd);
            errno = error;
            fd = next;
        }
        if (fd < 0)
            return -1;
        const int in = ::openat(fd, s.parts.back().constData(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
        const int error = errno;
        ::close(fd);
        struct stat st {};
        if (in < 0)
            return errno = error, -1;
        if (::fstat(in, &st) != 0 || st.st_dev != s.dev || st.st_ino != s.ino || st.st_nlink != s.links) {
            ::close(in);
            return errno = ESTALE, -1;
        }
        return in;
    }

    int m_source;
    int m_target;
    const std::function<void(int)>& m_progress;
    std::vector<QByteArray> m_area;
    int m_folder = -1;
    QByteArray m_folderKey;
    std::vector<Shared> m_shared;
    int m_looked = 0;
    CarryBackResult m_result;
};

void writeFile(const QString& path, const QByteArray& data)
{
    QFile f(path);
    if (f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        f.write(data);
}

} // namespace

namespace {

std::vector<QByteArray> dataAreaNames()
{
    std::vector<QByteArray> names;
    for (const QString& name : dataArea())
        names.push_back(local(name));
    return names;
}

CarryBackResult carryBackArea(const QString& from, const QString& to, const std::vector<QByteArray>& area,
                              const std::function<void(int)>& progress)
{
    constexpr int kTop = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    const int source = ::open(local(from).constData(), kTop);
    if (source < 0) {
        if (errno == ENOENT)
            return {};
        Shell::log(QStringLiteral("protected mode: could not take over ") + from + QStringLiteral(" (") +
                   QString::number(errno) + QLatin1Char(')'));
        return {0, 1};
    }
    const int target = ::open(local(to).constData(), kTop);
    CarryBackResult result = CarryBack(source, target, area, progress).run();
    ::close(source);
    if (target >= 0)
        ::close(target);
    return result;
}

} // namespace

CarryBackResult carryBackFiles(const QString& from, const QString& to, const std::function<void(int looked)>& progress)
{
    return carryBackArea(from, to, dataAreaNames(), progress);
}

int carryBack(const QString& from, const QString& to)
{
    return carryBackFiles(from, to).copied;
}

namespace {

// The session's processes by membership: every sandboxed run of the
// session joins the PID namespace of its sandbox session, so a process
// started there through the loader, or by a program of any name, is found
// too. Its keeper is left to end by itself (it clears the session's folder
// once it is alone). None when no sandbox session runs for the prefix.
std::optional<platform::SandboxSession> sandboxMembers()
{
    return platform::sandboxSession(sessionDir());
}

} // namespace

bool killStragglers()
{
    const std::optional<platform::SandboxSession> members = sandboxMembers();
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
            if (p.pid <= 0 || p.pid == self || !p.user || *p.user != user)
                continue;
            if (members && p.pidNamespace == members->pidNamespace) {
                // (A process with neither program nor command line is a
                // zombie: already ended, waiting to be reaped.)
                if (p.pid != members->keeper && !(p.executable.isEmpty() && p.commandLine.isEmpty()))
                    out.push_back(p.pid);
                continue;
            }
            if (p.executable.isEmpty())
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
    const std::lock_guard<std::mutex> lock(g_copyLock);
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

namespace {

// What the end of a copy works on, read on the caller's thread.
struct Leave {
    QString prefix;
    QString home;
    QString stem;   // beside/name, the start of the names of copies put away
    qint64 seconds = 0;
    std::vector<QByteArray> area;   // the data area's names
};

// What is left to the caller's thread afterwards.
struct Left {
    QString keptIn;   // a copy kept for data that could not come back
    bool renamedBack = false;
};

// The steps of a leave that do no file work; none when the copy stays
// (logged).
std::optional<Leave> readyToLeave()
{
    if (!onCopy())
        return std::nullopt;
    if (sessionRunning()) {
        Shell::log(QStringLiteral("protected mode: the copy is still in use"));
        return std::nullopt;
    }
    if (!killStragglers()) {
        Shell::log(QStringLiteral("protected mode: a process of the session would not stop"));
        return std::nullopt;
    }
    return Leave{Paths::prefix(), home(), beside() + QLatin1Char('/') + prefixName(), secondsNow(), dataAreaNames()};
}

// The file work of a leave, on any thread.
Left finishLeave(const Leave& job, const std::function<void(int)>& progress)
{
    const std::lock_guard<std::mutex> lock(g_copyLock);
    Left left;
    if (!isFolder(job.home))
        return left;   // another leave ended this copy meanwhile
    if (isFolder(job.prefix)) {
        const CarryBackResult carried = carryBackArea(job.prefix, job.home, job.area, progress);
        pausePoint("carried-back");
        // The newest data is never thrown away: a copy holding a file that
        // did not come back is kept under a name the sweep leaves alone.
        const bool keep = carried.failed > 0;
        QString movedTo;
        const int error = moveAway(job.prefix, job.stem + (keep ? QStringLiteral("-kept-") : QStringLiteral("-discard-")),
                                   job.seconds, &movedTo);
        if (error != 0) {
            Shell::log(QStringLiteral("protected mode: could not move the copy away (%1)").arg(error));
            return left;
        }
        pausePoint("discard-renamed");
        if (keep) {
            Shell::log(QStringLiteral("protected mode: session copy closed, %1 data files taken over; %2 could not be, "
                                      "the copy is kept in %3")
                           .arg(carried.copied)
                           .arg(carried.failed)
                           .arg(movedTo));
            left.keptIn = movedTo;
        } else {
            Shell::log(QStringLiteral("protected mode: session copy closed, %1 data files taken over").arg(carried.copied));
        }
    }
    left.renamedBack = ::rename(local(job.home).constData(), local(job.prefix).constData()) == 0;
    if (!left.renamedBack)
        Shell::log(QStringLiteral("protected mode: could not give the game's folder its name back (%1)").arg(errno));
    return left;
}

void afterLeave(const Left& left)
{
    if (!left.keptIn.isEmpty())
        Notifier::post(L(QStringLiteral("Some of MTGO's files from the protected session could not be saved. "
                                        "The session's copy of the game is kept in %@."),
                         {left.keptIn}));
    if (left.renamedBack)
        removeDiscarded();
}

// Hands the carry-back's progress from the worker to the calling thread,
// at most ten times a second; nothing arrives once the leave is over.
class ProgressRelay : public std::enable_shared_from_this<ProgressRelay> {
public:
    explicit ProgressRelay(std::function<void(int)> show) : m_show(std::move(show)) {}

    // The worker's side.
    void post(int looked)
    {
        const auto now = std::chrono::steady_clock::now();
        if (!m_show || !QCoreApplication::instance() || now - m_last < std::chrono::milliseconds(100))
            return;
        m_last = now;
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self = shared_from_this(), looked] {
                if (!self->m_over)
                    self->m_show(looked);
            },
            Qt::QueuedConnection);
    }
    // The calling thread's side.
    void end() { m_over = true; }

private:
    std::function<void(int)> m_show;
    std::chrono::steady_clock::time_point m_last{};
    bool m_over = false;
};

} // namespace

void leaveCopy()
{
    if (const std::optional<Leave> job = readyToLeave())
        afterLeave(finishLeave(*job, {}));
}

QCoro::Task<> leaveCopyInBackground(std::function<void(int looked)> progress)
{
    const std::optional<Leave> job = readyToLeave();
    if (!job)
        co_return;
    const auto relay = std::make_shared<ProgressRelay>(std::move(progress));
    const Leave work = *job;
    const auto finish = [work, relay] {
        const std::function<void(int)> tell = [relay](int looked) { relay->post(looked); };
        return finishLeave(work, tell);
    };
    const Left left = co_await common::inThreadPool(finish);
    relay->end();
    afterLeave(left);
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
