// The Windows user folders during a protected session (closed to the
// exchange folder, opened again with the remembered links) and the saved
// copy of the prefix's registry.

#include "tests/watchers/WatchersFixture.h"

#include "Paths.h"
#include "Protected/Sandbox.h"
#include "common/User.h"
#include "tests/kit/Kit.h"
#include "tests/kit/Printers.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

using namespace watchers;

namespace Sandbox {
// GoogleTest finds this by argument-dependent lookup, so it has to stand in the namespace of
// DoorEntry. A failed comparison then shows entries as name|target, the same form as the lines of
// the list.
void PrintTo(const DoorEntry& e, std::ostream* os)
{
    *os << e.name.toStdString() << '|' << e.target.toStdString();
}
} // namespace Sandbox

namespace {

// Gives each test the home folder's path and an existing Windows user folder, with helpers that
// look at the entries ("doors") in it and at the protected-mode lines of the log.
class UserFolders : public WatchersTest {
protected:
    void SetUp() override
    {
        WatchersTest::SetUp();
        home = common::user::homeFolder();
        // The tests put links straight into this folder, and a link cannot be made where its
        // parent folder is missing.
        QDir().mkpath(Sandbox::userDir());
    }

    QString door(const QString& name) const { return Sandbox::userDir() + QLatin1Char('/') + name; }
    static QString linkOf(const QString& path) { return QFileInfo(path).isSymLink() ? QFile::symLinkTarget(path) : QString(); }
    // Returns the text stored in the link, unresolved, so a relative target such as ../../x/Music
    // can be checked letter for letter. Anything that is not a link, or is missing, gives an empty
    // string.
    static QString rawLink(const QString& path)
    {
        char buf[4096];
        const ssize_t n = ::readlink(QFile::encodeName(path).constData(), buf, sizeof buf);
        return n < 0 ? QString() : QFile::decodeName(QByteArray(buf, static_cast<int>(n)));
    }
    static QStringList protectedLines()
    {
        // Anchored at the start, so a message that merely mentions protected mode further on is
        // left out.
        return logMessages().filter(QRegularExpression(QStringLiteral("^protected mode: ")));
    }
    // The last of them; empty when there is none (a full disk takes the log).
    static QString lastLine()
    {
        const QStringList lines = protectedLines();
        return lines.isEmpty() ? QString() : lines.last();
    }

    QString home;
};

} // namespace

TEST_F(UserFolders, ListReadingStrictAndNot)
{
    using E = std::vector<Sandbox::DoorEntry>;
    // Mixes an unknown name, a repeated name, a target outside the home folder and a line without
    // a bar. Both readings drop the first and the last, and of the two Documents lines the first
    // one counts.
    const QString planted = QStringLiteral("../../../x|/tmp/evil\nDocuments|/etc\nDocuments|/tmp/second\nMusic|") + home +
                            QStringLiteral("/Music\nnonsense\n");
    // Strict reading keeps the name but not a foreign target: Documents|/etc comes back as the
    // Documents folder in home.
    EXPECT_EQ(Sandbox::doorLines(planted, true),
              (E{{QStringLiteral("Documents"), home + QStringLiteral("/Documents")}, {QStringLiteral("Music"), home + QStringLiteral("/Music")}}));
    // Read loosely, the same text keeps /etc as it was written.
    EXPECT_EQ(Sandbox::doorLines(planted, false),
              (E{{QStringLiteral("Documents"), QStringLiteral("/etc")}, {QStringLiteral("Music"), home + QStringLiteral("/Music")}}));
    // The strict rows show that the replacement for Videos is Movies in home, that Pictures may
    // lead to Desktop in home, and that a slash at the end of a target is dropped. The loose rows
    // are about how lines are split.
    const struct {
        QString text;
        bool strict;
        E entries;
    } cases[] = {
        {QStringLiteral("Videos|/elsewhere\n"), true, {{QStringLiteral("Videos"), home + QStringLiteral("/Movies")}}},
        {QStringLiteral("Pictures|") + home + QStringLiteral("/Desktop"), true, {{QStringLiteral("Pictures"), home + QStringLiteral("/Desktop")}}},
        {QStringLiteral("Documents|") + home + QStringLiteral("/Documents/"), true, {{QStringLiteral("Documents"), home + QStringLiteral("/Documents")}}},
        {QStringLiteral("Downloads|relative/x\n"), false, {{QStringLiteral("Downloads"), QStringLiteral("relative/x")}}},
        // Only the five names, written exactly.
        {QStringLiteral("documents|/a\nDesktop|/b\n"), false, {}},
        // A bar at the end or the start gives one piece; two bars keep the
        // second in the target.
        {QStringLiteral("Documents|\n|Documents\n"), false, {}},
        {QStringLiteral("|Music|/m\n"), false, {{QStringLiteral("Music"), QStringLiteral("/m")}}},
        {QStringLiteral("Music||/m\n"), false, {{QStringLiteral("Music"), QStringLiteral("|/m")}}},
        {QStringLiteral("Music|/a|b\n"), false, {{QStringLiteral("Music"), QStringLiteral("/a|b")}}},
        // CR LF line ends make one long line.
        {QStringLiteral("Music|/m\r\nVideos|/v\r\n"), false, {{QStringLiteral("Music"), QStringLiteral("/m\r\nVideos|/v\r\n")}}},
        {QStringLiteral("\n\nMusic|/m"), false, {{QStringLiteral("Music"), QStringLiteral("/m")}}},
        // A bar carrying a combining mark is another character.
        {QStringLiteral("Music|\u0301/m\n"), false, {}},
    };
    // The row's text is added to the message, since the loop would otherwise not tell which row
    // failed.
    for (const auto& c : cases)
        EXPECT_EQ(Sandbox::doorLines(c.text, c.strict), c.entries) << c.text.toStdString();
}

TEST_F(UserFolders, ClosedToTheExchangeAndOpenedWithTheRememberedLinks)
{
    QFile::link(home + QStringLiteral("/Documents"), door(QStringLiteral("Documents")));
    QFile::link(home + QStringLiteral("/Downloads"), door(QStringLiteral("Downloads")));
    // A relative target, to be recorded and later restored unchanged instead of being turned into
    // an absolute path.
    ASSERT_EQ(::symlink("../../x/Music", QFile::encodeName(door(QStringLiteral("Music"))).constData()), 0);
    QDir().mkpath(door(QStringLiteral("Pictures")));   // a plain folder stays as it is
    EXPECT_FALSE(Sandbox::doorsClosed());

    // Each kind of door has its own outcome: Documents is led to the exchange folder, the links
    // Downloads and Music become plain folders, the plain folder Pictures stays, and the missing
    // Videos is not made.
    Sandbox::setDoors(true);
    EXPECT_TRUE(Sandbox::doorsClosed());
    EXPECT_EQ(rawLink(door(QStringLiteral("Documents"))), Sandbox::exchange());
    EXPECT_TRUE(QFileInfo(Sandbox::exchange()).isDir());
    // isDir() follows links and would also accept a link to a folder, so isSymLink() has to rule
    // that out.
    for (const char* name : {"Downloads", "Music"}) {
        EXPECT_TRUE(QFileInfo(door(QLatin1String(name))).isDir()) << name;
        EXPECT_FALSE(QFileInfo(door(QLatin1String(name))).isSymLink()) << name;
    }
    EXPECT_FALSE(QFileInfo::exists(door(QStringLiteral("Videos"))));
    // Only former links are listed, with their stored targets. Pictures was a plain folder and
    // therefore has no line.
    const QByteArray list = "Documents|" + QFile::encodeName(home) + "/Documents\nDownloads|" + QFile::encodeName(home) +
                            "/Downloads\nMusic|../../x/Music\n";
    EXPECT_EQ(kit::readFile(Sandbox::savedDoors()), list);
    // The list lies beside the real prefix, named after the prefix.
    EXPECT_EQ(Sandbox::savedDoors(), realSupport() + QStringLiteral("/folders-prefix"));
    // Closing again records nothing new.
    Sandbox::setDoors(true);
    // By now Documents leads to the exchange folder. Recording that would overwrite the target in
    // home that opening needs.
    EXPECT_EQ(kit::readFile(Sandbox::savedDoors()), list);

    // The game saved a file into Downloads meanwhile.
    kit::writeFile(door(QStringLiteral("Downloads")) + QStringLiteral("/deck.txt"), "deck");
    Sandbox::setDoors(false);
    EXPECT_EQ(rawLink(door(QStringLiteral("Documents"))), home + QStringLiteral("/Documents"));
    EXPECT_EQ(rawLink(door(QStringLiteral("Music"))), QStringLiteral("../../x/Music"));
    EXPECT_EQ(kit::readFile(door(QStringLiteral("Downloads")) + QStringLiteral("/deck.txt")), "deck");
    EXPECT_TRUE(protectedLines().contains(QStringLiteral("protected mode: kept Downloads, the game put files there")));
    EXPECT_TRUE(QFileInfo(door(QStringLiteral("Pictures"))).isDir());
    EXPECT_FALSE(Sandbox::doorsClosed());
}

TEST_F(UserFolders, AListInsideThePrefixIsReadStrictlyMergedAndDeleted)
{
    // The list beside the prefix is taken as it stands, so /my/docs survives although it lies
    // outside home.
    kit::writeFile(Sandbox::savedDoors(), "Documents|/my/docs\n");
    // One line for each case of the merge: Documents is already in the saved list and loses
    // against it, Music has a foreign target and gets the one in home, and Videos is taken over
    // unchanged.
    kit::writeFile(Paths::prefix() + QStringLiteral("/.corvelle-folders"), "Documents|/etc\nMusic|/etc\nVideos|" +
                                                                                QFile::encodeName(home) + "/Movies\n");
    // The lists on disk are enough for this; no door has been changed yet.
    EXPECT_TRUE(Sandbox::doorsClosed());
    QDir().mkpath(door(QStringLiteral("Documents")));
    Sandbox::setDoors(true);
    EXPECT_FALSE(QFileInfo::exists(Paths::prefix() + QStringLiteral("/.corvelle-folders")));
    EXPECT_EQ(kit::readFile(Sandbox::savedDoors()), "Documents|/my/docs\nMusic|" + QFile::encodeName(home) + "/Music\nVideos|" +
                                                        QFile::encodeName(home) + "/Movies\n");
    // A planted list that is a link is not read through; it goes all the same.
    QFile::remove(Sandbox::savedDoors());
    kit::writeFile(root() + QStringLiteral("/list"), "Music|/etc\n");
    QFile::link(root() + QStringLiteral("/list"), Paths::prefix() + QStringLiteral("/.corvelle-folders"));
    Sandbox::setDoors(true);
    // Had the link been followed, its Music line would have been saved here.
    EXPECT_FALSE(QFileInfo::exists(Sandbox::savedDoors()));
    EXPECT_FALSE(QFileInfo(Paths::prefix() + QStringLiteral("/.corvelle-folders")).isSymLink());
    // Only the link was deleted, not the file it led to.
    EXPECT_EQ(kit::readFile(root() + QStringLiteral("/list")), "Music|/etc\n");
}

TEST_F(UserFolders, LeftAloneWhenTheUserFolderIsElsewhereOrWineRuns)
{
    // A link at the user folder itself (a session may plant one) is
    // replaced by a plain folder; what it led to stays as it was.
    QDir(Sandbox::userDir()).removeRecursively();
    QDir().mkpath(root() + QStringLiteral("/other-user"));
    QFile::link(home + QStringLiteral("/Documents"), root() + QStringLiteral("/other-user/Documents"));
    ASSERT_TRUE(QFile::link(root() + QStringLiteral("/other-user"), Sandbox::userDir()));
    Sandbox::setDoors(true);
    // Compares the whole list, so a second message would fail the test too.
    EXPECT_EQ(protectedLines(), QStringList{QStringLiteral("protected mode: the Windows user folder was a link, replaced by a plain folder")});
    EXPECT_TRUE(QFileInfo(Sandbox::userDir()).isDir());
    EXPECT_FALSE(QFileInfo(Sandbox::userDir()).isSymLink());
    EXPECT_EQ(rawLink(root() + QStringLiteral("/other-user/Documents")), home + QStringLiteral("/Documents"));
    // The new plain folder holds no links, so there was nothing to close or record.
    EXPECT_FALSE(Sandbox::doorsClosed());

    // Where the users folder above it leads elsewhere, nothing is touched.
    const QString users = Paths::prefix() + QStringLiteral("/drive_c/users");
    // Now the link sits one level higher, at users, so the login's folder looks like a plain one
    // and only its parent leads out of the prefix.
    QDir(users).removeRecursively();
    QDir().mkpath(root() + QStringLiteral("/other-users/") + common::user::loginName());
    QFile::link(home + QStringLiteral("/Documents"), root() + QStringLiteral("/other-users/") + common::user::loginName() + QStringLiteral("/Documents"));
    ASSERT_TRUE(QFile::link(root() + QStringLiteral("/other-users"), users));
    Sandbox::setDoors(true);
    // value(1) is the second message of this test; it gives an empty string instead of failing
    // hard when there is none.
    EXPECT_EQ(protectedLines().value(1), QStringLiteral("protected mode: the Windows user folder is not a plain folder of the "
                                                        "prefix, its links are left alone"));
    // This path runs through the linked users folder, so it reads the Documents link in
    // other-users and shows it unchanged.
    EXPECT_EQ(rawLink(door(QStringLiteral("Documents"))), home + QStringLiteral("/Documents"));
    EXPECT_FALSE(Sandbox::doorsClosed());
    // Removes the link itself; the folder it leads to stays.
    QFile::remove(users);
    QDir().mkpath(Sandbox::userDir());

    QFile::link(home + QStringLiteral("/Documents"), door(QStringLiteral("Documents")));
    QDir().mkpath(Sandbox::sessionDir());
    // An empty plain file named socket in the session folder is enough to count as a running
    // session.
    kit::writeFile(Sandbox::sessionDir() + QStringLiteral("/socket"), "");
    Sandbox::setDoors(true);
    Sandbox::keepRegistry();
    EXPECT_FALSE(Sandbox::doorsClosed());
    EXPECT_FALSE(Sandbox::registryKept());
    // Still the two messages from above: during a session both calls step back without logging
    // anything.
    EXPECT_EQ(protectedLines().size(), 2);
    QDir(Sandbox::sessionDir()).removeRecursively();
}

TEST_F(UserFolders, TheRegistryIsKeptOnceAndPutBack)
{
    const QString prefix = Paths::prefix();
    // The contents name their origin, so later checks can tell the kept text from the session's.
    kit::writeFile(prefix + QStringLiteral("/system.reg"), "system");
    kit::writeFile(prefix + QStringLiteral("/user.reg"), "user");
    // No userdef.reg: the copy is kept without it.
    Sandbox::keepRegistry();
    EXPECT_TRUE(Sandbox::registryKept());
    EXPECT_EQ(Sandbox::savedRegistry(), realSupport() + QStringLiteral("/registry-prefix"));
    EXPECT_EQ(lastLine(), QStringLiteral("protected mode: registry kept"));
    // The session changes the registry; a second keep changes nothing.
    kit::writeFile(prefix + QStringLiteral("/user.reg"), "user after the session");
    kit::writeFile(prefix + QStringLiteral("/userdef.reg"), "userdef after the session");
    Sandbox::keepRegistry();
    // A second keep that copied again would replace the state from before the session with what
    // the session wrote.
    EXPECT_EQ(kit::readFile(Sandbox::savedRegistry() + QStringLiteral("/user.reg")), "user");

    Sandbox::trustRegistry();
    EXPECT_FALSE(Sandbox::registryKept());
    // Putting back uses up the copy, so the next keep starts afresh.
    EXPECT_FALSE(QFileInfo::exists(Sandbox::savedRegistry()));
    EXPECT_EQ(kit::readFile(prefix + QStringLiteral("/user.reg")), "user");
    // The copy never had a userdef.reg, so the session's file is left in place and not deleted.
    EXPECT_EQ(kit::readFile(prefix + QStringLiteral("/userdef.reg")), "userdef after the session");
    EXPECT_EQ(lastLine(), QStringLiteral("protected mode: registry put back"));
    EXPECT_FALSE(QFileInfo::exists(prefix + QStringLiteral("/user.reg.trusted")));

    // Without system.reg nothing is kept, and a copy without it is never
    // put back.
    QFile::remove(prefix + QStringLiteral("/system.reg"));
    Sandbox::keepRegistry();
    EXPECT_FALSE(Sandbox::registryKept());
    // A failed keep must not leave a partial folder behind.
    EXPECT_FALSE(QFileInfo::exists(Sandbox::savedRegistry()));
    EXPECT_EQ(lastLine(), QStringLiteral("protected mode: the registry could not be copied"));
    // Builds a copy that lacks system.reg; if it were put back, user.reg would read "stale".
    kit::writeFile(Sandbox::savedRegistry() + QStringLiteral("/user.reg"), "stale");
    Sandbox::trustRegistry();
    EXPECT_EQ(kit::readFile(prefix + QStringLiteral("/user.reg")), "user");
    // A link in system.reg's place is not copied.
    QFile::link(prefix + QStringLiteral("/user.reg"), prefix + QStringLiteral("/system.reg"));
    // Clears the incomplete copy made above, so that the last check sees only what this keep does.
    QDir(Sandbox::savedRegistry()).removeRecursively();
    Sandbox::keepRegistry();
    EXPECT_FALSE(Sandbox::registryKept());
}
