/*
 * Polls a folder inside the prefix for small .url files and opens the web addresses they hold in
 * the host's browser. Each tick notes how recently the device flag was touched, then reads and
 * removes the waiting files in name order. An address goes on only if the sandbox is active, the
 * strict parser takes it, no device was seen lately and the rate limit has room; a refused link is
 * dropped, not kept for later. Files that cannot be removed are remembered by identity, so that
 * they are not opened again at every tick.
 */
#include "Watchers/LinkDoor.h"
#include "Render/RenderRun.h"

#include "Clock.h"
#include "Paths.h"
#include "Protected/Sandbox.h"
#include "Shell.h"
#include "common/Files.h"
#include "platform/Browser.h"
#include "platform/FileTree.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QMetaObject>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr auto kPoll = std::chrono::milliseconds(300);
constexpr qint64 kFlagFreshMs = 5000;    // the device flag counts while younger
constexpr qint64 kHoldBackMs = 10000;    // links are dropped this long after the flag was fresh
constexpr qint64 kWindowMs = 10000;      // the rate limit's span
constexpr size_t kMostPerWindow = 5;
constexpr qsizetype kLinkMax = 2000;     // bytes of a link file and of an address

LinkDoor* g_door = nullptr;

// Resolves the prefix first, so the file lands next to the real folder even if the prefix path is
// a link: a prefix that resolves to /data/p gives /data/name.
QString besideRealPrefix(const QString& name)
{
    const QString real = Sandbox::realPath(Paths::prefix());
    return QFileInfo(real).absolutePath() + QLatin1Char('/') + name;
}

bool isAsciiLetter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool isAsciiDigit(char c)
{
    return c >= '0' && c <= '9';
}

// The 84 characters a plain web address may be written with.
bool allowedByte(unsigned char c)
{
    static const QByteArray extra("!#$%&()*+,./:;=?@[]_~-");
    return c < 0x80 && (isAsciiLetter(char(c)) || isAsciiDigit(char(c)) || extra.contains(char(c)));
}

// A link file's text: empty when it is anything but a small ASCII regular
// file. Never follows a link and never waits on a FIFO.
QString readLink(int folderFd, const char* name)
{
    struct stat st {};
    if (::fstatat(folderFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) || st.st_size > kLinkMax)
        return {};
    // The flags repeat the checks made above because the entry may be replaced between the two
    // calls.
    const int fd = ::openat(folderFd, name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return {};
    // One byte more than the limit, so a file that grew after the size check shows itself: a read
    // of 2001 bytes is refused instead of being cut to 2000.
    char buf[kLinkMax + 1];
    ssize_t n;
    do {
        n = ::read(fd, buf, sizeof buf);
    } while (n < 0 && errno == EINTR);
    ::close(fd);
    if (n < 1 || n > kLinkMax)
        return {};
    if (std::any_of(buf, buf + n, [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
        return {};
    return QString::fromLatin1(buf, static_cast<qsizetype>(n));
}

} // namespace

LinkDoor::LinkDoor() : m_dry(qEnvironmentVariable("CORVELLE_LINKS_DRY") == QLatin1String("1")) {}

LinkDoor::~LinkDoor() = default;

LinkDoor& LinkDoor::shared()
{
    if (!g_door)
        g_door = new LinkDoor();
    return *g_door;
}

void LinkDoor::resetForTests()
{
    delete g_door;
    g_door = nullptr;
}

QString LinkDoor::dir()
{
    return Paths::prefix() + QStringLiteral("/drive_c/mtgo-tools/links");
}

QString LinkDoor::marker()
{
    return Paths::prefix() + QStringLiteral("/.corvelle-linkdoor");
}

QString LinkDoor::ipadFlag()
{
    return besideRealPrefix(QStringLiteral("ipad-connected"));
}

QString LinkDoor::phaseFile()
{
    return besideRealPrefix(QStringLiteral("game-phase"));
}

// With an application object the write is queued to its thread, so the caller does not wait for
// the disk; without one it happens before the return.
void LinkDoor::notePhase(const QString& name)
{
    // A render's made-up phases are logged, never told to outside programs.
    if (RenderRun::active())
        return;
    QObject* context = QCoreApplication::instance();
    const auto write = [name] { common::writeAtomically(phaseFile(), name.toUtf8()); };
    if (!context) {
        write();
        return;
    }
    QMetaObject::invokeMethod(context, write, Qt::QueuedConnection);
}

// Builds one block for each scheme, with a blank line between them. With on set, the value line
// reads @="\"C:\\mtgo-tools\\LinkDoor.exe\" \"%1\"", where %1 stands for the address.
QString LinkDoor::registry(bool on)
{
    // Every backslash of the Windows path doubled, as the registry file
    // format wants it inside a quoted value.
    const QString program = on ? QStringLiteral("C:\\\\mtgo-tools\\\\LinkDoor.exe")
                               : QStringLiteral("C:\\\\windows\\\\system32\\\\winebrowser.exe");
    const QString crlf = QStringLiteral("\r\n");
    QStringList blocks;
    for (const char* scheme : {"http", "https"}) {
        blocks << QStringLiteral("[HKEY_CLASSES_ROOT\\") + QLatin1String(scheme) + QStringLiteral("\\shell\\open\\command]") + crlf +
                      QStringLiteral("@=\"\\\"") + program + QStringLiteral("\\\" \\\"%1\\\"\"") + crlf;
    }
    return blocks.join(crlf);
}

// Checks the text by hand first and lets QUrl parse it last, so that both readings must agree on
// the host. The scheme must be written in lower case.
std::optional<QUrl> LinkDoor::accepts(const QString& text)
{
    const QByteArray bytes = text.toUtf8();
    if (bytes.size() < 10 || bytes.size() > kLinkMax)
        return std::nullopt;
    if (!std::all_of(bytes.begin(), bytes.end(), [](char c) { return allowedByte(static_cast<unsigned char>(c)); }))
        return std::nullopt;
    QByteArray rest;
    if (bytes.startsWith("https://"))
        rest = bytes.mid(8);
    else if (bytes.startsWith("http://"))
        rest = bytes.mid(7);
    else
        return std::nullopt;
    const qsizetype end = std::find_if(rest.begin(), rest.end(), [](char c) { return c == '/' || c == '?' || c == '#'; }) -
                          rest.begin();
    const QList<QByteArray> authority = rest.left(end).split(':');
    if (authority.size() > 2)
        return std::nullopt;
    const QByteArray host = authority[0];
    if (host.isEmpty() || host.startsWith('-') || host.startsWith('.'))
        return std::nullopt;
    if (!std::all_of(host.begin(), host.end(), [](char c) { return isAsciiLetter(c) || isAsciiDigit(c) || c == '.' || c == '-'; }))
        return std::nullopt;
    if (authority.size() == 2) {
        const QByteArray& port = authority[1];
        if (port.isEmpty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), isAsciiDigit))
            return std::nullopt;
    }
    const QByteArray lower = host.toLower();
    const QList<QByteArray> labels = lower.split('.');
    // An empty label means two dots in a row or a dot at the end; a host without a dot is refused
    // as well.
    if (labels.size() < 2 || std::any_of(labels.begin(), labels.end(), [](const QByteArray& l) { return l.isEmpty(); }))
        return std::nullopt;
    const QByteArray& last = labels.last();
    if (last.size() < 2 || !std::all_of(last.begin(), last.end(), isAsciiLetter))
        return std::nullopt;
    static const QList<QByteArray> local{"local", "localhost", "lan",  "home", "internal",
                                         "intranet", "corp", "arpa", "test", "invalid"};
    if (local.contains(last))
        return std::nullopt;
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid())
        return std::nullopt;
    // The parser must have read the same host. It writes every host in lower
    // case; the text is limited to ASCII letters, digits, dots and dashes
    // here, so any other difference means another reading.
    if (url.host().isEmpty() || url.host() != QString::fromLatin1(lower))
        return std::nullopt;
    if (!url.userName().isEmpty() || !url.userInfo().isEmpty())
        return std::nullopt;
    return url;
}

// Walks down from the resolved prefix one folder at a time, each opened relative to the one
// before. Gives -1 on failure; otherwise the caller owns the descriptor and must close it. A
// missing drive_c is never created, even with create set.
int LinkDoor::openDir(bool create)
{
    int fd = ::open(QFile::encodeName(Sandbox::realPath(Paths::prefix())).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (const char* name : {"drive_c", "mtgo-tools", "links"}) {
        if (fd < 0)
            return -1;
        int next = platform::openFolderAt(fd, name);
        if (next < 0 && create && std::strcmp(name, "drive_c") != 0) {
            if (errno != ENOENT) {
                // Whatever stands there (a link is removed itself, never
                // what it points at) gives way to a real folder.
                ::unlinkat(fd, name, 0);
                Shell::log(QStringLiteral("link door: ") + QLatin1String(name) + QStringLiteral(" was not a plain folder, made anew"));
            }
            ::mkdirat(fd, name, 0755);
            next = platform::openFolderAt(fd, name);
        }
        ::close(fd);
        // The parent is closed by now whether or not the child opened, so a failed step leaves
        // nothing to release and ends as -1.
        fd = next;
    }
    return fd;
}

std::vector<std::string> LinkDoor::names(int folderFd)
{
    std::vector<std::string> out;
    // closedir closes the descriptor it was given, so the listing works on a duplicate and the
    // caller keeps its own. The two share one read position, hence the rewind before reading.
    const int own = ::fcntl(folderFd, F_DUPFD_CLOEXEC, 0);
    if (own < 0)
        return out;
    DIR* d = ::fdopendir(own);
    if (!d) {
        ::close(own);
        return out;
    }
    ::rewinddir(d);
    while (const dirent* e = ::readdir(d)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            out.emplace_back(e->d_name);
    }
    ::closedir(d);
    return out;
}

// Records what identifies an entry without following a link; empty when the entry cannot be
// examined, for example because it is gone. Only the type bits of the mode are kept, so a change
// of permissions does not make it look new.
std::optional<LinkDoor::Seen> LinkDoor::seen(int folderFd, const std::string& name)
{
    struct stat st {};
    if (::fstatat(folderFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return std::nullopt;
    Seen out{name, st.st_dev, st.st_ino, mode_t(st.st_mode & S_IFMT)};
    // A file written anew is a new link; any other kind of entry is the
    // same entry whatever happens inside it.
    if (S_ISREG(st.st_mode)) {
        out.modifiedNs = qint64(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
        out.size = qint64(st.st_size);
    }
    return out;
}

// Clears out the folder before polling begins. Called while already running, it clears again but
// keeps the existing timer.
void LinkDoor::start()
{
    m_stuck.clear();
    const int fd = openDir(true);
    if (fd >= 0) {
        // Links left from before go unread; a sub-folder stays, and so does
        // whatever cannot be removed, unread from now on too.
        for (const std::string& name : names(fd)) {
            if (::unlinkat(fd, name.c_str(), 0) == 0 || errno == ENOENT)
                continue;
            if (const auto entry = seen(fd, name))
                m_stuck.push_back(*entry);
        }
        ::close(fd);
    }
    if (m_timer)
        return;
    m_timer = Clock::get().every(kPoll, [] { LinkDoor::shared().tick(); });
}

// Ends only the polling: the recent openings and the last device sighting stay, so a quick restart
// does not reset the rate limit or the hold-back.
void LinkDoor::stop()
{
    m_timer.reset();
}

bool LinkDoor::running() const
{
    return m_timer != nullptr;
}

bool LinkDoor::ipadConnected() const
{
    return m_lastIPad.isValid() && m_lastIPad.msecsTo(Clock::get().now()) < kHoldBackMs;
}

void LinkDoor::tick()
{
    const QDateTime now = Clock::get().now();
    struct stat flag {};
    if (::lstat(QFile::encodeName(ipadFlag()).constData(), &flag) == 0) {
        const qint64 modified = qint64(flag.st_mtim.tv_sec) * 1000 + flag.st_mtim.tv_nsec / 1000000;
        // The two spans add up: a flag touched once keeps renewing the sighting for just under 5
        // seconds, and links stay held back for 10 seconds after the last renewal, so almost 15 in
        // all.
        if (now.toMSecsSinceEpoch() - modified < kFlagFreshMs)
            m_lastIPad = now;
    }
    const int fd = openDir(false);
    if (fd < 0)
        return;
    std::vector<std::string> entries = names(fd);
    std::sort(entries.begin(), entries.end());
    // What could not be removed before and is still there as it was.
    std::vector<Seen> stuck;
    for (const std::string& name : entries) {
        // The length test comes first because the subtraction would wrap around for a name shorter
        // than the suffix.
        if (name.size() < 4 || name.compare(name.size() - 4, 4, ".url") != 0)
            continue;
        const std::optional<Seen> entry = seen(fd, name);
        if (!entry)
            continue;
        // Compared by identity and not by name, so a new file under the same name as a stuck one
        // is still read.
        if (std::find(m_stuck.begin(), m_stuck.end(), *entry) != m_stuck.end()) {
            stuck.push_back(*entry);
            continue;
        }
        const QString text = readLink(fd, name.c_str());
        // The file is removed before any decision about its address, so a link that arrives while
        // the sandbox is inactive is gone and does not open later. If the removal fails, this link
        // is still handled once and then skipped by the check above.
        if (::unlinkat(fd, name.c_str(), 0) != 0 && errno != ENOENT)
            stuck.push_back(*entry);
        if (!Sandbox::active())
            continue;
        const auto url = accepts(text);
        if (!url) {
            Shell::log(QStringLiteral("link door: dropped (not a plain web address)"));
            continue;
        }
        // Only the scheme and the host are ever logged.
        const QString label = url->scheme() + QStringLiteral("://") + url->host();
        if (m_lastIPad.isValid() && m_lastIPad.msecsTo(now) < kHoldBackMs) {
            Shell::log(QStringLiteral("link door: dropped (iPad connected): ") + label);
            continue;
        }
        // A sliding window: after five openings within 10 seconds a sixth link is dropped, and
        // room returns as the oldest ones age out. Dropped links do not count, but dry runs do.
        std::erase_if(m_opened, [&now](const QDateTime& t) { return t.msecsTo(now) > kWindowMs; });
        if (m_opened.size() >= kMostPerWindow) {
            Shell::log(QStringLiteral("link door: dropped (too many at once): ") + label);
            continue;
        }
        m_opened.push_back(now);
        if (m_dry) {
            Shell::log(QStringLiteral("link door: would open ") + label);
        } else {
            Shell::log(QStringLiteral("link door: open ") + label);
            platform::openInBrowser(url->toString(QUrl::FullyEncoded));
        }
    }
    // Replacing the whole list forgets entries that have since vanished or changed. The early
    // return above leaves it as it was when the folder could not be opened.
    m_stuck = std::move(stuck);
    ::close(fd);
}
