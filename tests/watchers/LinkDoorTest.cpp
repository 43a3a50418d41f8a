// The link relay: the address filter as one table, and the relay's polls
// over a real links folder with the fake clock (rate limit, hold-back while
// a device is connected, folders and files that are not what they seem).

#include "tests/watchers/WatchersFixture.h"

#include "Paths.h"
#include "Protected/Sandbox.h"
#include "Watchers/LinkDoor.h"
#include "tests/kit/Kit.h"
#include "tests/kit/Printers.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <chrono>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace watchers;
using namespace std::chrono_literals;

TEST(LinkFilter, PlainWebAddressesOfPublicHostsOnly)
{
    const QString longPath = QStringLiteral("https://example.com/") + QString(1980, QLatin1Char('a'));
    ASSERT_EQ(longPath.size(), 2000);
    const struct {
        QString text;
        bool accepted;
    } cases[] = {
        // Accepted: both web schemes, paths, queries, fragments, ports.
        {QStringLiteral("https://example.com/store?id=42&x=1#top"), true},
        {QStringLiteral("http://a.cd"), true},   // 11 bytes, the shortest that can pass
        {QStringLiteral("https://example.com"), true},
        {QStringLiteral("https://Example.COM/Path"), true},
        {QStringLiteral("https://www.example.com:8080/x"), true},
        {QStringLiteral("https://example.com:1"), true},
        {QStringLiteral("https://example.com:00443/"), true},
        {QStringLiteral("https://example.com:65535/"), true},
        // Five digits, but no port: this machine's address parser refuses it.
        {QStringLiteral("https://example.com:65536/"), false},
        {QStringLiteral("https://sub-domain.example.co.uk/a/b;c=d"), true},
        {QStringLiteral("https://xn--bcher-kva.example/"), true},
        {QStringLiteral("https://example.com/a(b)*c!$,~_[x]@y"), true},
        {longPath, true},
        // Length: 9 bytes, 2001 bytes.
        {QStringLiteral("http://a."), false},
        {longPath + QLatin1Char('a'), false},
        // Characters outside the 84.
        {QStringLiteral("https://example.com/a b"), false},
        {QStringLiteral("https://example.com/a\tb"), false},
        {QStringLiteral("https://example.com/\nhttps://other.example/"), false},
        {QStringLiteral("https://ex\"ample.com/"), false},
        {QStringLiteral("https://example.com/`id`"), false},
        {QStringLiteral("https://example.com/a|b"), false},
        {QStringLiteral("https://example.com/<x>"), false},
        {QStringLiteral("https://example.com/a\\b"), false},
        {QStringLiteral("https://example.com/{x}"), false},
        {QStringLiteral("https://example.com/^"), false},
        {QStringLiteral("https://example.com/'x'"), false},
        {QStringLiteral("https://ex\u00e4mple.com/"), false},
        // Schemes.
        {QStringLiteral("file:///etc/passwd"), false},
        {QStringLiteral("javascript:alert(1)"), false},
        {QStringLiteral("ftp://example.com/file.zip"), false},
        {QStringLiteral("HTTPS://example.com/"), false},
        {QStringLiteral("Http://example.com/"), false},
        {QStringLiteral("https:example.com/x"), false},
        // User parts: refused at the port rule, or at the host rule.
        {QStringLiteral("https://user:secret@example.com/"), false},
        {QStringLiteral("https://user@example.com/"), false},
        {QStringLiteral("https://example.com%2F@evil.example/"), false},
        // Hosts.
        {QStringLiteral("http://-a Calculator"), false},
        {QStringLiteral("https://-a.example.com/"), false},
        {QStringLiteral("https://.example.com/"), false},
        {QStringLiteral("https://"), false},
        {QStringLiteral("https:///path/only"), false},
        {QStringLiteral("https://example..com/"), false},
        {QStringLiteral("https://example.com./"), false},
        {QStringLiteral("https://example.c/"), false},
        {QStringLiteral("https://example.c0m/"), false},
        {QStringLiteral("https://[::1]/x"), false},
        {QStringLiteral("https://ex%61mple.com/"), false},
        // Ports: 8 digits, empty, two colons.
        {QStringLiteral("https://example.com:99999999"), false},
        {QStringLiteral("https://example.com:/x"), false},
        {QStringLiteral("https://example.com:80:80/"), false},
        {QStringLiteral("https://example.com:8a/"), false},
        // This machine and the home network.
        {QStringLiteral("http://192.168.1.1/"), false},
        {QStringLiteral("http://127.0.0.1:8080/"), false},
        {QStringLiteral("http://localhost/x"), false},
        {QStringLiteral("https://printer.local/"), false},
        {QStringLiteral("http://intranet/x"), false},
        {QStringLiteral("https://10.0.0.1:443/"), false},
        {QStringLiteral("https://nas.lan/"), false},
        {QStringLiteral("https://router.HOME/"), false},
        {QStringLiteral("https://a.internal/"), false},
        {QStringLiteral("https://wiki.intranet/"), false},
        {QStringLiteral("https://mail.corp/"), false},
        {QStringLiteral("https://1.0.0.127.in-addr.arpa/"), false},
        {QStringLiteral("https://a.test/"), false},
        {QStringLiteral("https://a.invalid/"), false},
        {QStringLiteral("https://a.localhost/"), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(LinkDoor::accepts(c.text).has_value(), c.accepted) << c.text.left(80).toStdString();
    }
}

namespace {

class LinkRelay : public WatchersTest {
protected:
    void SetUp() override
    {
        WatchersTest::SetUp();
        qunsetenv("CORVELLE_LINKS_DRY");
        LinkDoor::resetForTests();
        Sandbox::setActive(true);
        QDir().mkpath(prefix() + QStringLiteral("/drive_c"));
        tools().add(QStringLiteral("xdg-open"));
        QFile::remove(tools().path() + QStringLiteral("/xdg-open.calls"));
    }
    void TearDown() override
    {
        LinkDoor::resetForTests();
        Sandbox::setActive(false);
        qunsetenv("CORVELLE_LINKS_DRY");
        WatchersTest::TearDown();
    }

    static QString prefix() { return Paths::prefix(); }
    static QString links() { return LinkDoor::dir(); }
    static void drop(const QString& name, const QByteArray& text) { kit::writeFile(links() + QLatin1Char('/') + name, text); }
    static QStringList left() { return QDir(links()).entryList(QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot); }
    static QStringList relayLines()
    {
        return logMessages().filter(QRegularExpression(QStringLiteral("^link door: ")));
    }
    // A relay made now reads CORVELLE_LINKS_DRY anew.
    static LinkDoor& freshRelay(std::optional<QByteArray> dry)
    {
        LinkDoor::resetForTests();
        if (dry)
            qputenv("CORVELLE_LINKS_DRY", *dry);
        else
            qunsetenv("CORVELLE_LINKS_DRY");
        return LinkDoor::shared();
    }
    void touchFlag(std::chrono::milliseconds age)
    {
        const QString flag = LinkDoor::ipadFlag();
        kit::writeFile(flag, "");
        const qint64 ms = clock->nowMs() - age.count();
        const timespec times[2] = {{ms / 1000, (ms % 1000) * 1000000}, {ms / 1000, (ms % 1000) * 1000000}};
        ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(flag).constData(), times, 0), 0);
    }
};

} // namespace

TEST_F(LinkRelay, StartMakesTheFolderAndEmptiesIt)
{
    LinkDoor& door = LinkDoor::shared();
    door.start();
    EXPECT_TRUE(door.running());
    ASSERT_TRUE(QFileInfo(links()).isDir());
    drop(QStringLiteral("1.url"), "https://example.com/");
    drop(QStringLiteral("notes.txt"), "x");
    QDir().mkpath(links() + QStringLiteral("/sub"));
    // A second start only empties the folder again: links go unread, a
    // sub-folder stays.
    door.start();
    EXPECT_EQ(left(), QStringList{QStringLiteral("sub")});
    EXPECT_TRUE(relayLines().isEmpty()) << relayLines().join('\n').toStdString();
    door.stop();
    EXPECT_FALSE(door.running());
}

TEST_F(LinkRelay, DriveCIsNeverMade)
{
    QDir(prefix() + QStringLiteral("/drive_c")).removeRecursively();
    LinkDoor::shared().start();
    EXPECT_FALSE(QFileInfo::exists(prefix() + QStringLiteral("/drive_c")));
    EXPECT_TRUE(LinkDoor::shared().running());   // the timer runs all the same
}

TEST_F(LinkRelay, FoldersSwappedForLinksAreMadeAnewAndNeverFollowed)
{
    for (const char* swapped : {"mtgo-tools", "links"}) {
        SCOPED_TRACE(swapped);
        QDir(prefix() + QStringLiteral("/drive_c/mtgo-tools")).removeRecursively();
        QFile::remove(prefix() + QStringLiteral("/drive_c/mtgo-tools"));
        const QString decoy = root() + QStringLiteral("/decoy");
        QDir(decoy).removeRecursively();
        QDir().mkpath(decoy);
        kit::writeFile(decoy + QStringLiteral("/a.url"), "https://example.com/");
        const QString at = prefix() + QStringLiteral("/drive_c/mtgo-tools") +
                           (QLatin1String(swapped) == QLatin1String("links") ? QStringLiteral("/links") : QString());
        QDir().mkpath(QFileInfo(at).absolutePath());
        ASSERT_TRUE(QFile::link(decoy, at));
        QFile::remove(support() + QStringLiteral("/logs/launcher.log"));

        // A poll does not repair and does not follow.
        LinkDoor::shared().tick();
        EXPECT_TRUE(QFileInfo::exists(decoy + QStringLiteral("/a.url")));

        LinkDoor::shared().start();
        LinkDoor::shared().stop();
        EXPECT_TRUE(QFileInfo::exists(decoy + QStringLiteral("/a.url")));
        EXPECT_FALSE(QFileInfo(links()).isSymLink());
        EXPECT_TRUE(QFileInfo(links()).isDir());
        EXPECT_EQ(relayLines(), QStringList{QStringLiteral("link door: ") + QLatin1String(swapped) +
                                            QStringLiteral(" was not a plain folder, made anew")});
    }
    // A plain file in the folder's place is replaced the same way.
    QDir(links()).removeRecursively();
    kit::writeFile(links(), "not a folder");
    LinkDoor::shared().start();
    EXPECT_TRUE(QFileInfo(links()).isDir());
}

TEST_F(LinkRelay, APollOpensPlainAddressesAsOneArgumentAndDropsTheRest)
{
    LinkDoor& door = LinkDoor::shared();
    door.start();
    door.stop();
    const QByteArray address = "https://example.com/store?id=7&x=1#top";
    drop(QStringLiteral("0001-a.url"), address);
    drop(QStringLiteral("0002-b.url"), "javascript:alert(1)");
    drop(QStringLiteral("0003-c.url"), "https://user:pw@example.com/");
    drop(QStringLiteral("readme.txt"), "https://example.org/");
    door.tick();

    EXPECT_EQ(left(), QStringList{QStringLiteral("readme.txt")});
    EXPECT_EQ(relayLines(), (QStringList{QStringLiteral("link door: open https://example.com"),
                                         QStringLiteral("link door: dropped (not a plain web address)"),
                                         QStringLiteral("link door: dropped (not a plain web address)")}));
    // The full address is never logged.
    EXPECT_FALSE(logMessages().join('\n').contains(QStringLiteral("store")));
    ASSERT_TRUE(kit::waitUntil([] { return tools().calls(QStringLiteral("xdg-open")).size() == 1; }, 10000));
    const kit::ToolCall call = tools().calls(QStringLiteral("xdg-open")).first();
    EXPECT_EQ(call.argv.mid(1), QStringList{QString::fromLatin1(address)});
    EXPECT_TRUE(desktopRecord().contains(QStringLiteral("open ") + QString::fromLatin1(address)));
    // A file without ".url" stays through every poll.
    door.tick();
    EXPECT_EQ(left(), QStringList{QStringLiteral("readme.txt")});
}

TEST_F(LinkRelay, OutsideProtectedModeLinksAreRemovedSilently)
{
    Sandbox::setActive(false);
    LinkDoor& door = LinkDoor::shared();
    door.start();
    drop(QStringLiteral("1.url"), "https://example.com/");
    drop(QStringLiteral("2.url"), "file:///etc/passwd");
    door.tick();
    EXPECT_TRUE(left().isEmpty());
    EXPECT_TRUE(relayLines().isEmpty());
    EXPECT_TRUE(tools().calls(QStringLiteral("xdg-open")).isEmpty());
}

TEST_F(LinkRelay, FilesThatAreNotSmallPlainTextAreDroppedUnread)
{
    LinkDoor& door = freshRelay(QByteArray("1"));
    door.start();
    door.stop();
    const QString outside = root() + QStringLiteral("/outside.txt");
    kit::writeFile(outside, "https://example.com/");
    ASSERT_TRUE(QFile::link(outside, links() + QStringLiteral("/1-link.url")));
    ASSERT_EQ(::mkfifo(QFile::encodeName(links() + QStringLiteral("/2-fifo.url")).constData(), 0644), 0);
    drop(QStringLiteral("3-empty.url"), "");
    drop(QStringLiteral("4-large.url"), "https://example.com/" + QByteArray(1981, 'a'));
    drop(QStringLiteral("5-latin.url"), "https://example.com/\xc3\xa4");
    QDir().mkpath(links() + QStringLiteral("/6-folder.url"));
    door.tick();
    // The folder cannot be removed as a file: it stays, and its (empty)
    // text is dropped like the others'.
    EXPECT_EQ(relayLines(), QStringList(6, QStringLiteral("link door: dropped (not a plain web address)")));
    EXPECT_EQ(left(), QStringList{QStringLiteral("6-folder.url")});
    EXPECT_EQ(kit::readFile(outside), "https://example.com/");
    // Later polls pass over the folder that stayed.
    for (int i = 0; i < 10; ++i)
        door.tick();
    EXPECT_EQ(relayLines().size(), 6);
}

namespace {

// Makes the entries of a folder unremovable for as long as it lives: the
// immutable flag for root (whom no folder mode stops), the folder's mode
// otherwise; the folder as it was afterwards.
class Unremovable {
public:
    explicit Unremovable(const QString& folder) : m_folder(QFile::encodeName(folder))
    {
        if (::geteuid() != 0) {
            m_mode = ::chmod(m_folder.constData(), 0555) == 0;
            return;
        }
        const int fd = ::open(m_folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        int flags = 0;
        if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
            flags |= FS_IMMUTABLE_FL;
            m_flag = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        }
        if (fd >= 0)
            ::close(fd);
    }
    ~Unremovable()
    {
        if (m_mode)
            ::chmod(m_folder.constData(), 0755);
        if (!m_flag)
            return;
        const int fd = ::open(m_folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        int flags = 0;
        if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
            flags &= ~FS_IMMUTABLE_FL;
            ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
        }
        if (fd >= 0)
            ::close(fd);
    }
    bool made() const { return m_mode || m_flag; }

private:
    QByteArray m_folder;
    bool m_mode = false;
    bool m_flag = false;
};

} // namespace

// The session made the links folder read-only: a link file that cannot be
// removed is opened once, and a poll 0.3 seconds later does not open it
// again; written anew it is a new link.
TEST_F(LinkRelay, ALinkThatCannotBeRemovedIsOpenedOnce)
{
    LinkDoor& door = freshRelay(QByteArray("1"));
    door.start();
    door.stop();
    drop(QStringLiteral("1.url"), "https://example.com/");
    drop(QStringLiteral("2.url"), "https://example.org/");
    const Unremovable unremovable(links());
    if (!unremovable.made() || ::unlink(QFile::encodeName(links() + QStringLiteral("/2.url")).constData()) == 0)
        GTEST_SKIP() << "this file system cannot keep a file from being removed";
    // 21 seconds of polls.
    for (int i = 0; i < 70; ++i) {
        door.tick();
        clock->advance(300ms);
    }
    EXPECT_EQ(relayLines(), (QStringList{QStringLiteral("link door: would open https://example.com"),
                                         QStringLiteral("link door: would open https://example.org")}));
    EXPECT_EQ(left(), (QStringList{QStringLiteral("1.url"), QStringLiteral("2.url")}));

    drop(QStringLiteral("1.url"), "https://example.net/new");
    door.tick();
    door.tick();
    EXPECT_EQ(relayLines().mid(2), QStringList{QStringLiteral("link door: would open https://example.net")});

    // A new session leaves what it cannot remove unread.
    door.start();
    door.stop();
    for (int i = 0; i < 5; ++i)
        door.tick();
    EXPECT_EQ(relayLines().size(), 3);
}

TEST_F(LinkRelay, AtMostFiveInTenSecondsAndDryRunsCount)
{
    LinkDoor& door = freshRelay(QByteArray("1"));
    door.start();
    door.stop();
    for (int i = 0; i < 6; ++i)
        drop(QStringLiteral("%1.url").arg(i), QStringLiteral("https://site%1.example/").arg(i).toLatin1());
    door.tick();
    QStringList expected;
    for (int i = 0; i < 5; ++i)
        expected << QStringLiteral("link door: would open https://site%1.example").arg(i);
    expected << QStringLiteral("link door: dropped (too many at once): https://site5.example");
    EXPECT_EQ(relayLines(), expected);
    EXPECT_TRUE(tools().calls(QStringLiteral("xdg-open")).isEmpty());

    // Exactly ten seconds later the five still count; a moment after, not.
    clock->advance(10000ms);
    drop(QStringLiteral("a.url"), "https://later.example/");
    door.tick();
    EXPECT_EQ(relayLines().last(), QStringLiteral("link door: dropped (too many at once): https://later.example"));
    clock->advance(1ms);
    drop(QStringLiteral("b.url"), "https://later.example/");
    door.tick();
    EXPECT_EQ(relayLines().last(), QStringLiteral("link door: would open https://later.example"));
}

TEST_F(LinkRelay, OnlyTheValueOneMakesADryRelay)
{
    for (const char* value : {"true", "0", ""}) {
        SCOPED_TRACE(value);
        LinkDoor& door = freshRelay(QByteArray(value));
        door.start();
        door.stop();
        QFile::remove(support() + QStringLiteral("/logs/launcher.log"));
        drop(QStringLiteral("1.url"), "https://example.com/");
        door.tick();
        EXPECT_EQ(relayLines(), QStringList{QStringLiteral("link door: open https://example.com")});
    }
    EXPECT_TRUE(kit::waitUntil([] { return tools().calls(QStringLiteral("xdg-open")).size() == 3; }, 10000));
}

TEST_F(LinkRelay, HeldBackWhileADeviceIsConnected)
{
    LinkDoor& door = freshRelay(QByteArray("1"));
    door.start();
    door.stop();
    touchFlag(4900ms);   // still fresh
    drop(QStringLiteral("1.url"), "https://example.com/");
    door.tick();
    EXPECT_TRUE(door.ipadConnected());
    EXPECT_EQ(relayLines().last(), QStringLiteral("link door: dropped (iPad connected): https://example.com"));

    // The flag goes stale; links stay held back for 10 seconds after the
    // last poll that saw it fresh, and held-back links were not counted.
    clock->advance(9900ms);
    drop(QStringLiteral("2.url"), "https://example.com/");
    door.tick();
    EXPECT_EQ(relayLines().last(), QStringLiteral("link door: dropped (iPad connected): https://example.com"));
    clock->advance(100ms);
    EXPECT_FALSE(door.ipadConnected());
    for (int i = 0; i < 5; ++i)
        drop(QStringLiteral("3-%1.url").arg(i), "https://example.com/");
    door.tick();
    EXPECT_EQ(relayLines().filter(QStringLiteral("would open")).size(), 5);

    // A flag 5 seconds old is not fresh; one from the future is.
    door.stop();
    LinkDoor& again = freshRelay(QByteArray("1"));
    touchFlag(5000ms);
    again.tick();
    EXPECT_FALSE(again.ipadConnected());
    touchFlag(-60000ms);
    again.tick();
    EXPECT_TRUE(again.ipadConnected());
}

TEST_F(LinkRelay, TheTimerPollsEveryThreeTenthsOfASecondUntilStopped)
{
    LinkDoor& door = freshRelay(QByteArray("1"));
    door.start();
    drop(QStringLiteral("1.url"), "https://example.com/");
    clock->advance(299ms);
    EXPECT_EQ(left().size(), 1);
    clock->advance(1ms);
    EXPECT_TRUE(left().isEmpty());
    door.stop();
    drop(QStringLiteral("2.url"), "https://example.com/");
    clock->advance(1000ms);
    EXPECT_EQ(left().size(), 1);
    // Its history outlives stopping: the limit still counts the first link.
    EXPECT_EQ(relayLines(), QStringList{QStringLiteral("link door: would open https://example.com")});
}
