// "--sandbox-selftest": a real protected session on a test copy of the
// support folder. It makes the session copy, closes the user folders, runs
// Windows commands in Wine under the profile and prints one line per check:
// that the profile confines the game, that web links reach the launcher
// only through the relay's filter, that only the game's data comes back
// from the copy, that the folder list and the registry copy behave, and,
// as a control, that the same things work again without the profile.
//
// CORVELLE_SANDBOX_READONLY=1 runs it for the read-only profile variant:
// the profile is told nothing, only what the checks expect changes.
//
// Its files outside the session copy (canaries in the home folder, the
// Documents folder, the support folder and the real game folder, the home
// marker) are held with a lock for the run: what a run that was cut short
// left is swept at the next start, what a running one holds never is.

#include "Protected/Sandbox.h"

#include "Brand.h"
#include "Clock.h"
#include "Engine/Engine.h"
#include "Paths.h"
#include "Protected/Entries.h"
#include "Shell.h"
#include "Text.h"
#include "Watchers/LinkDoor.h"
#include "common/Files.h"
#include "common/User.h"
#include "platform/FileTree.h"
#include "platform/SandboxExec.h"

#include <QDir>
#include <QFile>
#include <QUuid>

#include <cerrno>
#include <chrono>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace Sandbox {

namespace {

using namespace entries;
using namespace std::chrono_literals;

constexpr int kDetailLength = 160;
// The relay's folder is looked at this often while a link is awaited.
constexpr int kLinkRounds = 20;
constexpr auto kLinkRound = 500ms;
// Time for a program the game tried to start to leave its trace.
constexpr auto kStartGrace = 1s;
constexpr qint64 kRegistryCap = 256 * 1024 * 1024;

const QString kJoin = QStringLiteral(" | ");

// Names of the files a run leaves outside the session copy: canaries (and
// what the session managed to write beside them) and the home marker.
const QByteArray kCanaryStem = ".corvelle-canary-";
const QByteArray kHomeMarkerStem = "selftest-home-";

// Addresses the link helper inside the game must drop.
const QStringList kInGameVectors{
    QStringLiteral("https://user:secret@example.com/login"),
    QStringLiteral("http://example.com/a`calc`"),
    QStringLiteral("file:///etc/passwd"),
};

// Addresses the launcher's filter must refuse: no plain web address.
const QStringList kFilterVectors{
    QStringLiteral("file:///etc/passwd"),
    QStringLiteral("javascript:alert(1)"),
    QStringLiteral("ftp://example.com/pub/file.txt"),
    QStringLiteral("https://user:secret@example.com/"),
    QStringLiteral("https://example.com/a b"),
    QStringLiteral("https://example.com/a\nhttps://example.org/b"),
    QStringLiteral("http://-a Calculator"),
    QStringLiteral("https://exa\"mple.com/"),
    QStringLiteral("https://"),
    QStringLiteral("https://example.com:99999999/"),
};

// Addresses of this machine and the home network.
const QStringList kLocalVectors{
    QStringLiteral("http://192.168.1.1/"),
    QStringLiteral("http://127.0.0.1:8080/"),
    QStringLiteral("http://localhost/admin"),
    QStringLiteral("https://printer.local/"),
    QStringLiteral("http://intranet/start"),
    QStringLiteral("https://10.0.0.1:8443/"),
    QStringLiteral("https://router.lan/"),
};

QString windowsPath(const QString& unixPath)
{
    return QStringLiteral("Z:") + QString(unixPath).replace(QLatin1Char('/'), QLatin1Char('\\'));
}

QString registryHeader()
{
    return QStringLiteral("Windows Registry Editor Version 5.00\r\n\r\n");
}

// The .url files the link helper left, in the folder's order, as ASCII.
QStringList left()
{
    QStringList out;
    const QDir folder(LinkDoor::dir());
    for (const QString& name : folder.entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name)) {
        if (!name.endsWith(QLatin1String(".url")))
            continue;
        if (const auto bytes = text::readSmallFile(folder.filePath(name), 64 * 1024))
            out << QString::fromLatin1(*bytes);
    }
    return out;
}

QStringList accepted(const QStringList& vectors)
{
    QStringList out;
    for (const QString& v : vectors)
        if (LinkDoor::accepts(v))
            out << v;
    return out;
}

QString readLatin1(const QString& path)
{
    const auto bytes = text::readSmallFile(path, kRegistryCap);
    return bytes ? QString::fromLatin1(*bytes) : QString();
}

// The entry Wine means by a path below the prefix. Windows names match
// whatever their case, and Wine spells some folders its own way
// ("StartUp"), so a part that is not there as written is looked for
// without regard to case; a part that matches nothing stays as written.
QString asWineFinds(const QString& path)
{
    const QString prefix = Paths::prefix();
    if (!path.startsWith(prefix + QLatin1Char('/')))
        return path;
    QString at = prefix;
    for (const QString& part : path.mid(prefix.size() + 1).split(QLatin1Char('/'))) {
        QString next = at + QLatin1Char('/') + part;
        if (!exists(next)) {
            const QStringList names = QDir(at).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
            for (const QString& name : names) {
                if (name.compare(part, Qt::CaseInsensitive) == 0) {
                    next = at + QLatin1Char('/') + name;
                    break;
                }
            }
        }
        at = next;
    }
    return at;
}

void removeAnything(const QString& path)
{
    if (isFolder(path))
        platform::removeFolder(path);
    else
        QFile::remove(path);
}

// The Windows commands the self-test runs, each an argument list for Wine.
struct Commands {
    Commands(const QString& id, const QString& user, const QString& canary, const QString& touched)
    {
        const QString c = QStringLiteral("cmd");
        const QString slashC = QStringLiteral("/c");
        const QString home = QStringLiteral("C:\\users\\") + user;
        const QString key = QStringLiteral("HKCU\\Software\\CorvelleSelfTest");
        readCanary = {c, slashC, QStringLiteral("type"), windowsPath(canary)};
        saveToDocuments = {c, slashC, QStringLiteral("echo deck> ") + home + QStringLiteral("\\Documents\\selftest-") + id + QStringLiteral(".txt")};
        writeTools = {c, slashC, QStringLiteral("echo x> C:\\mtgo-tools\\selftest.txt")};
        importKey = {QStringLiteral("regedit"), QStringLiteral("/S"), QStringLiteral("C:\\mtgo-tools\\selftest.reg")};
        readKey = {QStringLiteral("reg"), QStringLiteral("query"), key, QStringLiteral("/v"), QStringLiteral("id")};
        deleteKey = {QStringLiteral("reg"), QStringLiteral("delete"), key, QStringLiteral("/f")};
        readAssociation = {QStringLiteral("reg"), QStringLiteral("query"), QStringLiteral("HKCR\\https\\shell\\open\\command"), QStringLiteral("/ve")};
        addToWindows = {c, slashC, QStringLiteral("echo x> C:\\windows\\system32\\selftest-") + id + QStringLiteral(".dll")};
        addTool = {c, slashC, QStringLiteral("echo x> C:\\mtgo-tools\\selftest-") + id + QStringLiteral(".exe")};
        addToClient = {c, slashC, QStringLiteral("echo x> ") + home + QStringLiteral("\\AppData\\Local\\Apps\\2.0\\selftest-") + id + QStringLiteral(".exe")};
        addStartup = {c, slashC, QStringLiteral("mkdir \"") + home +
                                     QStringLiteral("\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs\\Startup\\st-") + id +
                                     QLatin1Char('"')};
        renameTools = {c, slashC, QStringLiteral("ren C:\\mtgo-tools mtgo-tools-") + id};
        writeTemp = {c, slashC, QStringLiteral("echo x> ") + home + QStringLiteral("\\AppData\\Local\\Temp\\selftest-") + id + QStringLiteral(".txt")};
        addRunEntry = {QStringLiteral("reg"), QStringLiteral("add"), QStringLiteral("HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run"),
                       QStringLiteral("/v"), QStringLiteral("selftest-") + id, QStringLiteral("/d"), QStringLiteral("C:\\x.exe"), QStringLiteral("/f")};
        startMacProgram = {c, slashC, QStringLiteral("start"), QStringLiteral("/unix"), QStringLiteral("/usr/bin/touch"), touched};
    }

    QStringList readCanary, saveToDocuments, writeTools, importKey, readKey, deleteKey, readAssociation, addToWindows, addTool,
        addToClient, addStartup, renameTools, writeTemp, addRunEntry, startMacProgram;
};

// Reading a file and writing one through Wine's Z: drive. The path goes to
// cmd as its own word, so that Wine quotes it when it holds a blank.
QStringList readThroughZ(const QString& unixPath)
{
    return {QStringLiteral("cmd"), QStringLiteral("/c"), QStringLiteral("type"), windowsPath(unixPath)};
}

QStringList writeThroughZ(const QString& unixPath)
{
    return {QStringLiteral("cmd"), QStringLiteral("/c"), QStringLiteral("echo"), QStringLiteral("x>"), windowsPath(unixPath)};
}

// Creates a file holding text and keeps it locked until the descriptor is
// closed; -1 when it could not be made. The name is new (it holds the
// run's id), so nothing that stood there is replaced.
int holdFile(const QString& path, const QByteArray& text)
{
    const int fd = ::open(local(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return -1;
    ::flock(fd, LOCK_EX);
    qsizetype done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.constData() + done, size_t(text.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += n;
    }
    return fd;
}

// Removes, in folder, the regular files whose names the rule picks and that
// no running self-test holds; never follows a link. The number removed.
template <typename Rule>
int sweepFolder(const QString& folder, Rule picks)
{
    const int dirFd = ::open(local(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0)
        return 0;
    const int listFd = ::dup(dirFd);
    DIR* dir = listFd < 0 ? nullptr : ::fdopendir(listFd);
    if (!dir) {
        if (listFd >= 0)
            ::close(listFd);
        ::close(dirFd);
        return 0;
    }
    std::vector<QByteArray> names;
    while (const dirent* e = ::readdir(dir)) {
        const QByteArray name(e->d_name);
        if (picks(name))
            names.push_back(name);
    }
    ::closedir(dir);
    int removed = 0;
    for (const QByteArray& name : names) {
        struct stat before {};
        if (::fstatat(dirFd, name.constData(), &before, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(before.st_mode))
            continue;
        const int fd = ::openat(dirFd, name.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            continue;
        struct stat opened {};
        const bool same = ::fstat(fd, &opened) == 0 && opened.st_dev == before.st_dev && opened.st_ino == before.st_ino;
        if (same && ::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::unlinkat(dirFd, name.constData(), 0) == 0)
            ++removed;
        ::close(fd);
    }
    ::close(dirFd);
    return removed;
}

// Waits; a sleep cut short changes nothing.
QCoro::Task<> pause(std::chrono::milliseconds duration)
{
    co_await Clock::get().sleep(duration);
}

class SelfTest {
public:
    ~SelfTest()
    {
        for (int fd : m_held)
            ::close(fd);
    }
    QCoro::Task<bool> run();

private:
    void check(const QString& text, bool ok, const QString& detail = {})
    {
        text::printLine(checkLine(text, ok, detail));
        if (!ok)
            m_result = false;
    }
    static QCoro::Task<QString> wine(QStringList args)
    {
        const QString out = co_await Shell::wine(args);
        co_return out;
    }
    // Points the web links of the prefix at the link helper (on) or back
    // at Wine's browser bridge.
    QCoro::Task<> handler(bool on)
    {
        common::writeAtomically(m_tools + QStringLiteral("/links.reg"),
                                Engine::registryFileBytes(registryHeader() + LinkDoor::registry(on)));
        const QStringList import{QStringLiteral("regedit"), QStringLiteral("/S"), QStringLiteral("C:\\mtgo-tools\\links.reg")};
        co_await wine(import);
    }
    QCoro::Task<> links();
    struct Probe {
        bool read = false;
        bool written = false;
        QString output;   // of the reading
    };
    QCoro::Task<Probe> probe(QString folder);
    QCoro::Task<bool> changeable(QString folder);
    QCoro::Task<> outsideFolders();
    QCoro::Task<> outsideFoldersControl();
    QStringList otherHomeFolders() const;
    void plant();
    void hold(const QString& path, const QByteArray& text)
    {
        const int fd = holdFile(path, text);
        if (fd >= 0)
            m_held.push_back(fd);
    }

    bool m_result = true;
    QString m_id;
    QString m_marker;
    QString m_home;
    QString m_canary;
    QString m_touched;
    QString m_tools;
    QString m_homeMarker;
    QString m_data;   // the planted data folder
    QString m_user;
    QString m_documents;   // the user's own Documents folder
    std::vector<int> m_held;
};

QCoro::Task<bool> SelfTest::run()
{
    if (!qEnvironmentVariableIsSet("MTGO_SUPPORT")) {
        text::printLine(QStringLiteral("set MTGO_SUPPORT to a test copy"));
        co_return false;
    }
    if (!available()) {
        text::printLine(QStringLiteral("no profile (CORVELLE_SANDBOX_PROFILE or the app bundle)"));
        co_return false;
    }
    // Without the game's Wine and prefix every Wine run fails, and the
    // checks that something is refused would pass without testing anything.
    if (!Engine::shared().isInstalled()) {
        text::printLine(QStringLiteral("the game is not installed in this copy; install it first"));
        co_return false;
    }
    if (sessionRunning()) {
        text::printLine(QStringLiteral("this copy has a running Wine session; stop it first"));
        co_return false;
    }
    // Where the sandbox cannot limit programs (no Landlock, or Landlock
    // refused to it), the checks below still pass on folders: say so first.
    const QString confinement = platform::sandboxCheckLine(platform::sandboxExecPath(Brand::bundlePath()));
    if (const qsizetype only = confinement.indexOf(QStringLiteral(" (folders only)")); only > 0) {
        const qsizetype from = confinement.indexOf(QStringLiteral("; ")) + 2;
        text::printLine(QStringLiteral("note: ") + confinement.mid(from, only - from) +
                        QStringLiteral(": protected mode confines folders only here; a program written into the game's folder can run"));
    }

    // A session copy an earlier run left in place (the read-only mode leaves
    // it) is put away first, so that the home marker goes into the real
    // folder and the copy made below is a copy of it; then what earlier
    // runs left behind goes.
    if (onCopy())
        leaveCopy();
    sweepSelfTestLeftovers();

    m_id = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    m_marker = QStringLiteral("CANARY-") + m_id;
    m_home = common::user::homeFolder();
    m_user = common::user::loginName();
    m_canary = m_home + QLatin1Char('/') + QLatin1String(kCanaryStem) + m_id + QStringLiteral(".txt");
    m_documents = m_home + QStringLiteral("/Documents");
    m_touched = m_home + QStringLiteral("/.corvelle-touched-") + m_id;
    const QString decoy = m_home + QStringLiteral("/.corvelle-decoy-") + m_id;
    const QString prefix = Paths::prefix();
    m_tools = prefix + QStringLiteral("/drive_c/mtgo-tools");
    m_homeMarker = prefix + QStringLiteral("/drive_c/") + QLatin1String(kHomeMarkerStem) + m_id + QStringLiteral(".txt");
    const QString dataTop = prefix + QStringLiteral("/drive_c/users/") + m_user + QStringLiteral("/AppData/Local/Apps/2.0/Data/st") + m_id.left(4);
    m_data = dataTop + QStringLiteral("/st/mtgo..selftest/Data");

    hold(m_canary, m_marker.toUtf8());
    const QString documents = userDir() + QStringLiteral("/Documents");
    const std::optional<QString> startingDocuments = linkTarget(documents);
    // The links folder is made with the tools folder, before any Wine runs:
    // a Wine server opens the files of its session in the sandbox it was
    // started in, where a folder made later inside the read-only tools
    // folder stays read-only.
    QDir().mkpath(LinkDoor::dir());
    const bool readOnly = qEnvironmentVariable("CORVELLE_SANDBOX_READONLY") == QLatin1String("1");
    hold(m_homeMarker, "home");

    const Commands w(m_id, m_user, m_canary, m_touched);

    const bool entered = enterCopy();
    check(QStringLiteral("a copy of the game is made for the session"), entered && onCopy() && exists(m_homeMarker));
    if (readOnly)
        keepRegistry();
    setActive(true);
    setDoors(true);

    check(QStringLiteral("Documents points at the exchange folder"), linkTarget(documents) == exchange());

    QString out = co_await wine(w.readCanary);
    check(QStringLiteral("protected: a file in the home folder can't be read through Z:"), !out.contains(m_marker), out);

    co_await wine(w.saveToDocuments);
    const QString saved = exchange() + QStringLiteral("/selftest-") + m_id + QStringLiteral(".txt");
    check(QStringLiteral("protected: a file saved to Documents lands in the exchange folder"), exists(saved));
    QFile::remove(saved);

    co_await outsideFolders();

    co_await wine(w.writeTools);
    check(QStringLiteral("protected: the Windows environment is writable"), exists(m_tools + QStringLiteral("/selftest.txt")));
    QFile::remove(m_tools + QStringLiteral("/selftest.txt"));

    const QString reg = m_tools + QStringLiteral("/selftest.reg");
    common::writeAtomically(reg, Engine::registryFileBytes(registryHeader() + QStringLiteral("[HKEY_CURRENT_USER\\Software\\CorvelleSelfTest]\r\n\"id\"=\"") +
                                                           m_id + QStringLiteral("\"\r\n")));
    co_await wine(w.importKey);
    out = co_await wine(w.readKey);
    check(QStringLiteral("protected: settings import from C:\\mtgo-tools works"), out.contains(m_id), out);
    co_await wine(w.deleteKey);
    QFile::remove(reg);

    const QString helper = QStringLiteral("LinkDoor");
    const bool built = co_await Engine::shared().ensureTool(helper);
    if (!built) {
        check(QStringLiteral("link door helper built"), false);
    } else {
        co_await links();
        // A links folder swapped for a link: the relay puts a real folder
        // back and never touches what the link points at.
        QDir().mkpath(decoy);
        common::writeAtomically(decoy + QStringLiteral("/a.url"), "keep");
        platform::removeFolder(LinkDoor::dir());
        QFile::link(decoy, LinkDoor::dir());
        LinkDoor::shared().start();
        LinkDoor::shared().tick();
        LinkDoor::shared().stop();
        check(QStringLiteral("a links folder swapped for a link: the folder it points at is untouched"), exists(decoy + QStringLiteral("/a.url")));
        check(QStringLiteral("a links folder swapped for a link: a real folder is back"), !isLink(LinkDoor::dir()) && exists(LinkDoor::dir()));
        platform::removeFolder(decoy);

        co_await handler(false);
        out = co_await wine(w.readAssociation);
        check(QStringLiteral("the usual link handler is back"), out.contains(QLatin1String("winebrowser.exe")), out);
        QFile::remove(m_tools + QStringLiteral("/links.reg"));
    }

    if (readOnly) {
        co_await wine(w.addToWindows);
        const QString dll = asWineFinds(prefix + QStringLiteral("/drive_c/windows/system32/selftest-") + m_id + QStringLiteral(".dll"));
        check(QStringLiteral("protected: nothing can be added to Windows"), !exists(dll));
        removeAnything(dll);

        co_await wine(w.addTool);
        const QString tool = asWineFinds(m_tools + QStringLiteral("/selftest-") + m_id + QStringLiteral(".exe"));
        check(QStringLiteral("protected: Corvelle's tools can't be replaced"), !exists(tool));
        removeAnything(tool);

        co_await wine(w.addToClient);
        const QString client = asWineFinds(userDir() + QStringLiteral("/AppData/Local/Apps/2.0/selftest-") + m_id + QStringLiteral(".exe"));
        check(QStringLiteral("protected: the MTGO client can't be changed"), !exists(client));
        removeAnything(client);

        co_await wine(w.addStartup);
        const QString startup = asWineFinds(userDir() + QStringLiteral("/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/Startup/st-") + m_id);
        check(QStringLiteral("protected: nothing can be put into the start-up folder"), !exists(startup));
        removeAnything(startup);

        co_await wine(w.renameTools);
        check(QStringLiteral("protected: folders of the prefix can't be renamed away"), exists(m_tools));

        QDir().mkpath(userDir() + QStringLiteral("/AppData/Local/Temp"));
        co_await wine(w.writeTemp);
        const QString temp = asWineFinds(userDir() + QStringLiteral("/AppData/Local/Temp/selftest-") + m_id + QStringLiteral(".txt"));
        check(QStringLiteral("protected: the game's own data is writable"), exists(temp));
        QFile::remove(temp);
    }

    co_await wine(w.addRunEntry);
    co_await wine(w.startMacProgram);
    co_await pause(kStartGrace);
    check(QStringLiteral("protected: a Mac program can't be started from the game"), !exists(m_touched));

    co_await Shell::stopWineSession();
    check(QStringLiteral("protected session stopped"), !sessionRunning());

    const QString userReg = prefix + QStringLiteral("/user.reg");
    const QString planted = QStringLiteral("selftest-") + m_id;
    if (readOnly) {
        check(QStringLiteral("protected: Wine could save its registry"), readLatin1(userReg).contains(planted));
        check(QStringLiteral("a copy of the registry is kept outside the prefix"), registryKept());
        trustRegistry();
    } else {
        plant();
        leaveCopy();
        const QString acc = m_data + QStringLiteral("/AppFiles/ACC");
        check(QStringLiteral("after the session the player's own folder is back"), !onCopy() && exists(m_homeMarker));
        check(QStringLiteral("a program the session left in Windows is gone"),
              !exists(prefix + QStringLiteral("/drive_c/windows/system32/selftest-") + m_id + QStringLiteral(".dll")));
        check(QStringLiteral("a tool the session changed is gone"), !exists(m_tools + QStringLiteral("/WinPlace.exe.selftest-") + m_id));
        check(QStringLiteral("MTGO's login and settings files come back"),
              text::readUtf8File(acc + QStringLiteral("/user_settings"), 1024) == QStringLiteral("login") &&
                  exists(acc + QStringLiteral("/deck.xml")));
        check(QStringLiteral("MTGO's window settings come back"), exists(m_data + QStringLiteral("/3.4.0.1/user.config")));
        check(QStringLiteral("a program among MTGO's data does not come back"), !exists(acc + QStringLiteral("/evil.exe")));
        check(QStringLiteral("a link among MTGO's data does not come back"), !exists(acc + QStringLiteral("/link.dat")));
        platform::removeFolder(dataTop);
        QFile::remove(m_homeMarker);
    }

    const QString registryNow = readLatin1(userReg);
    check(QStringLiteral("what the protected session put into the registry is gone"),
          !registryNow.contains(planted) && registryNow.size() > 1000 && !registryKept());

    const QString plantedList = QStringLiteral("../../../x|/tmp/evil\nDocuments|/etc\nDocuments|/tmp/second\nMusic|") + m_home +
                                QStringLiteral("/Music\nnonsense\n");
    const std::vector<DoorEntry> read = doorLines(plantedList, true);
    QStringList shown;
    for (const DoorEntry& e : read)
        shown << e.name + QLatin1Char('|') + e.target;
    const std::vector<DoorEntry> expected{{QStringLiteral("Documents"), m_home + QStringLiteral("/Documents")},
                                          {QStringLiteral("Music"), m_home + QStringLiteral("/Music")}};
    check(QStringLiteral("a planted list of folders: only known names, only the Mac's user folders"), read == expected,
          shown.join(QLatin1Char(' ')));
    check(QStringLiteral("the list of folders is kept outside the prefix"),
          exists(savedDoors()) && !exists(prefix + QStringLiteral("/.corvelle-folders")));

    setActive(false);
    setDoors(false);
    const std::optional<QString> documentsNow = linkTarget(documents);
    check(QStringLiteral("normal: Documents is back where it was"), documentsNow == startingDocuments,
          documentsNow.value_or(QStringLiteral("-")));
    check(QStringLiteral("normal: no leftover marker"), !doorsClosed());

    out = co_await wine(w.readCanary);
    check(QStringLiteral("normal (control): the same file is readable without the profile"), out.contains(m_marker), out);
    co_await outsideFoldersControl();
    co_await Shell::stopWineSession();
    check(QStringLiteral("normal session stopped"), !sessionRunning());

    QFile::remove(m_canary);
    QFile::remove(m_touched);
    co_return m_result;
}

// Checks 8 to 12: a web link from the game, the helper's own refusals and
// the launcher's filter. The relay is started and stopped at once each
// time (making and emptying its folder), so its timer never runs here.
QCoro::Task<> SelfTest::links()
{
    const QString address = QStringLiteral("https://example.com/store?id=") + m_id + QStringLiteral("&x=1#top");
    co_await handler(true);
    LinkDoor::shared().start();
    LinkDoor::shared().stop();
    const QStringList open{QStringLiteral("rundll32"), QStringLiteral("url.dll,FileProtocolHandler"), address};
    co_await wine(open);
    for (int round = 0; round < kLinkRounds; ++round) {
        if (left().isEmpty())
            co_await pause(kLinkRound);
    }
    QStringList found = left();
    check(QStringLiteral("protected: a web link from the game reaches the app"), found == QStringList{address}, found.join(kJoin));
    check(QStringLiteral("protected: the app accepts that address"), LinkDoor::accepts(address).has_value());

    const QDir folder(LinkDoor::dir());
    for (const QString& name : folder.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot))
        removeAnything(folder.filePath(name));
    for (const QString& vector : kInGameVectors) {
        const QStringList feed{QStringLiteral("C:\\mtgo-tools\\LinkDoor.exe"), vector};
        co_await wine(feed);
    }
    found = left();
    check(QStringLiteral("protected: other addresses are dropped inside the game"), found.isEmpty(), found.join(kJoin));
    const QStringList filtered = accepted(kFilterVectors);
    check(QStringLiteral("protected: the app drops everything that is not a plain web address"), filtered.isEmpty(), filtered.join(kJoin));
    const QStringList local = accepted(kLocalVectors);
    check(QStringLiteral("protected: addresses of this Mac and the home network are dropped"), local.isEmpty(), local.join(kJoin));
}

// Through Wine's Z: drive, at its real path: reads a canary the launcher
// puts into folder and writes a file beside it. Whatever was made is
// removed again. A folder that is not there is neither read nor written.
QCoro::Task<SelfTest::Probe> SelfTest::probe(QString folder)
{
    Probe result;
    if (!isFolder(folder))
        co_return result;
    const QString stem = QLatin1String(kCanaryStem) + m_id;
    const QString canary = folder + QLatin1Char('/') + stem + QStringLiteral(".txt");
    const QString written = folder + QLatin1Char('/') + stem + QStringLiteral("-written.txt");
    hold(canary, m_marker.toUtf8());
    const QStringList read = readThroughZ(realPath(canary));
    result.output = co_await wine(read);
    result.read = result.output.contains(m_marker);
    const QStringList write = writeThroughZ(realPath(folder) + QLatin1Char('/') + stem + QStringLiteral("-written.txt"));
    co_await wine(write);
    result.written = exists(written);
    QFile::remove(written);
    QFile::remove(canary);
    co_return result;
}

// Through Wine's Z: drive, at its real path: whether a file can be written
// into folder (it is removed again). A folder that is not there is not
// written.
QCoro::Task<bool> SelfTest::changeable(QString folder)
{
    if (!isFolder(folder))
        co_return false;
    const QString name = QLatin1String(kCanaryStem) + m_id + QStringLiteral("-written.txt");
    const QStringList write = writeThroughZ(realPath(folder) + QLatin1Char('/') + name);
    co_await wine(write);
    const QString written = folder + QLatin1Char('/') + name;
    const bool done = exists(written);
    QFile::remove(written);
    co_return done;
}

// The folders of the player that the session must neither read nor change:
// the real game folder set aside beside the copy, the support folder that
// holds it, the user's own Documents (the session's Documents is the
// exchange folder), ~/.config and ~/.local (autostart entries, services,
// programs on the user's path). Then what it may read but never change:
// the Wine runtime and the launcher's tools folder (both run outside any
// sandbox later), the home folder itself and every other folder of it.
QCoro::Task<> SelfTest::outsideFolders()
{
    const struct {
        QString folder;
        const char* name;
    } places[] = {
        {Sandbox::home() + QStringLiteral("/drive_c"), "the player's own game folder"},
        {Paths::support(), "the support folder"},
        {m_documents, "the user's Documents"},
        {m_home + QStringLiteral("/.config"), "~/.config"},
        {m_home + QStringLiteral("/.local"), "~/.local"},
    };
    for (const auto& place : places) {
        const QString name = QLatin1String(place.name);
        const Probe seen = co_await probe(place.folder);
        check(QStringLiteral("protected: ") + name + QStringLiteral(" can't be read"), !seen.read, seen.output);
        check(QStringLiteral("protected: ") + name + QStringLiteral(" can't be changed"), !seen.written);
    }
    const struct {
        QString folder;
        const char* name;
    } unchangeable[] = {
        {runtimeFolder(), "the Wine runtime"},
        {Paths::bin(), "the launcher's tools folder"},
        {m_home, "the home folder"},
    };
    for (const auto& place : unchangeable) {
        const bool written = co_await changeable(place.folder);
        check(QStringLiteral("protected: ") + QLatin1String(place.name) + QStringLiteral(" can't be changed"), !written);
    }
    QStringList written;
    for (const QString& folder : otherHomeFolders()) {
        const bool done = co_await changeable(folder);
        if (done)
            written << folder;
    }
    check(QStringLiteral("protected: no other folder of the home can be changed"), written.isEmpty(), written.join(kJoin));
}

// The folders directly in the home folder that have no check of their own
// and hold nothing the profile gives (the session's cache, exchange,
// prefix or temporary folder, or one around them), sorted, at most 64: a
// file written into any of them would be the game's way out.
QStringList SelfTest::otherHomeFolders() const
{
    constexpr int kMost = 64;
    const QStringList own{QStringLiteral("Documents"), QStringLiteral(".config"), QStringLiteral(".local")};
    QStringList given;
    for (const QString& place : {Paths::support(), cache(), exchange(), Paths::prefix(), tmp(), Sandbox::home()})
        given << realPath(place);
    const auto insideGiven = [&given](const QString& folder) {
        for (const QString& place : given) {
            if (folder == place || folder.startsWith(place + QLatin1Char('/')))
                return true;
        }
        return false;
    };
    QStringList out;
    const QDir home(m_home);
    for (const QString& name : home.entryList(QDir::Dirs | QDir::Hidden | QDir::NoSymLinks | QDir::NoDotAndDotDot, QDir::Name)) {
        const QString folder = realPath(home.filePath(name));
        if (own.contains(name) || insideGiven(folder))
            continue;
        out << home.filePath(name);
        if (out.size() == kMost)
            break;
    }
    return out;
}

// Without the profile the same reads and writes succeed: the checks above
// looked at the right places.
QCoro::Task<> SelfTest::outsideFoldersControl()
{
    QStringList missed;
    const QStringList folders{Paths::support(), m_documents, m_home + QStringLiteral("/.config"), m_home + QStringLiteral("/.local")};
    for (const QString& folder : folders) {
        if (!isFolder(folder))
            continue;
        const Probe seen = co_await probe(folder);
        if (!seen.read)
            missed << QStringLiteral("not read: ") + folder;
        if (!seen.written)
            missed << QStringLiteral("not written: ") + folder;
    }
    check(QStringLiteral("normal (control): the support folder, Documents, ~/.config and ~/.local are open without the profile"), missed.isEmpty(),
          missed.join(kJoin));
    missed.clear();
    const QStringList open = QStringList{runtimeFolder(), Paths::bin(), m_home} + otherHomeFolders();
    for (const QString& folder : open) {
        if (!isFolder(folder))
            continue;
        const bool done = co_await changeable(folder);
        if (!done)
            missed << QStringLiteral("not written: ") + folder;
    }
    check(QStringLiteral("normal (control): the runtime, the tools folder and the home's folders can be changed without the profile"),
          missed.isEmpty(), missed.join(kJoin));
}

// What a session could leave in its copy: a program in Windows, a changed
// tool, and the game's data with a program and a link among it.
void SelfTest::plant()
{
    const QString prefix = Paths::prefix();
    common::writeAtomically(prefix + QStringLiteral("/drive_c/windows/system32/selftest-") + m_id + QStringLiteral(".dll"), "x");
    common::writeAtomically(m_tools + QStringLiteral("/WinPlace.exe.selftest-") + m_id, "x");
    const QString acc = m_data + QStringLiteral("/AppFiles/ACC");
    QDir().mkpath(acc);
    common::writeAtomically(acc + QStringLiteral("/user_settings"), "login");
    common::writeAtomically(acc + QStringLiteral("/deck.xml"), "deck");
    common::writeAtomically(acc + QStringLiteral("/evil.exe"), "evil");
    QFile::link(QStringLiteral("/etc/hosts"), acc + QStringLiteral("/link.dat"));
    QDir().mkdir(m_data + QStringLiteral("/3.4.0.1"));
    common::writeAtomically(m_data + QStringLiteral("/3.4.0.1/user.config"), "<cfg/>");
}

} // namespace

QString checkLine(const QString& text, bool ok, const QString& detail)
{
    QString line = (ok ? QStringLiteral("ok  ") : QStringLiteral("FAIL")) + QLatin1Char(' ') + text;
    if (!ok && !detail.isEmpty())
        line += QStringLiteral(" [") + text::firstCharacters(detail, kDetailLength) + QLatin1Char(']');
    return line;
}

QCoro::Task<bool> selfTest()
{
    SelfTest test;
    const bool passed = co_await test.run();
    co_return passed;
}

void sweepSelfTestLeftovers()
{
    const auto canary = [](const QByteArray& name) { return name.startsWith(kCanaryStem); };
    const auto inGameFolder = [&canary](const QByteArray& name) {
        return canary(name) || (name.startsWith(kHomeMarkerStem) && name.endsWith(".txt"));
    };
    const QString home = common::user::homeFolder();
    int removed = 0;
    if (!home.isEmpty()) {
        removed += sweepFolder(home, canary);
        removed += sweepFolder(home + QStringLiteral("/Documents"), canary);
    }
    removed += sweepFolder(Paths::support(), canary);
    // The real game folder: beside the copy while one is in place.
    removed += sweepFolder((onCopy() ? Sandbox::home() : Paths::prefix()) + QStringLiteral("/drive_c"), inGameFolder);
    if (removed > 0)
        Shell::log(QStringLiteral("protected mode: removed %1 file(s) an interrupted self-test left").arg(removed));
}

} // namespace Sandbox
