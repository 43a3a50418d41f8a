// The real launcher's "--sandbox-selftest" from a copy of the bundle, with
// the fake Wine (which carries out the self-test's Windows commands on the
// real files) run through the bundle's real sandbox program: every check in
// copy mode and in read-only mode; profiles that do not confine the game
// (one shows the home folder, one lets programs run from anywhere, others
// open the support folder or Documents) make it fail; the preconditions;
// what an interrupted run left; a link helper that cannot be built.

#include "tests/kit/BundleCopy.h"
#include "tests/kit/FakeInstall.h"
#include "tests/kit/Kit.h"
#include "tests/kit/Printers.h"
#include "tests/kit/ToolStandIns.h"
#include "tests/protected/SelfTestLines.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <functional>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using selftest::Mode;
using selftest::passingLines;

QString login()
{
    const passwd* pw = ::getpwuid(::getuid());
    return pw ? QString::fromLocal8Bit(pw->pw_name) : qEnvironmentVariable("USER");
}

// The Landlock ABI the sandbox puts in force here, from its --check line;
// 0 when there is none (it then confines folders only) or it cannot start.
int landlockAbi(const QString& sandboxProgram, const QProcessEnvironment& environment)
{
    const QByteArray out = kit::run(sandboxProgram, {QStringLiteral("--check")}, environment, 60000).out;
    const qsizetype at = out.indexOf("Landlock ABI ");
    return at < 0 ? 0 : out.mid(at + 13).split(' ').value(0).toInt();
}

class SelfTestMode : public ::testing::Test {
protected:
    // The sandbox sessions' keepers end before the test's folder goes.
    void TearDown() override { EXPECT_TRUE(kit::waitForSandboxSessions(env.value(QStringLiteral("XDG_RUNTIME_DIR")))); }

    void SetUp() override
    {
        ASSERT_TRUE(bundle.ok());
        env = kit::launcherEnv(dir.path(), tools.path());
        QDir().mkpath(home() + QStringLiteral("/Documents"));
        rt = kit::installPlayable(support(), false, true, home());
        // The game's ClickOnce store with its data folder, as an installed
        // game has it.
        QDir().mkpath(prefix() + QStringLiteral("/drive_c/users/") + login() + QStringLiteral("/AppData/Local/Apps/2.0/Data"));
        // The bundle's sandbox program, where the launcher looks for it.
        sandbox = tools.path() + QStringLiteral("/sandbox-exec");
        ASSERT_TRUE(QFile::link(kit::bundleDir() + QStringLiteral("/Contents/MacOS/sandbox-exec"), sandbox));
        if (kit::run(sandbox, {QStringLiteral("--check")}, env, 60000).exitCode != 0)
            GTEST_SKIP() << "the sandbox does not start on this machine";
        // Wine's server folder as Debian's Wine names it, under the launcher's
        // TMPDIR: nothing of it goes to /tmp.
        kit::writeFile(prefix() + QStringLiteral("/wineserver"), "wine-selfts");
        QDir().mkpath(at(QStringLiteral("tmp")));
        env.insert(QStringLiteral("TMPDIR"), at(QStringLiteral("tmp")));
    }

    QString at(const QString& rel) const { return dir.path() + QLatin1Char('/') + rel; }
    QString support() const { return at(QStringLiteral("support")); }
    QString home() const { return at(QStringLiteral("home")); }
    QString prefix() const { return support() + QStringLiteral("/prefix"); }
    QString toolsFolder() const { return prefix() + QStringLiteral("/drive_c/mtgo-tools"); }
    QString bundleProfile(const char* name) const
    {
        return kit::bundleDir() + QStringLiteral("/Contents/Resources/sandbox/") + QLatin1String(name);
    }
    // The bundle's profile with more lines, as a profile of the test's own.
    QString profileWith(const QString& name, const QString& lines) const
    {
        const QString path = at(name + QStringLiteral(".sb"));
        kit::writeFile(path, kit::readFile(bundleProfile("wine.sb")) + '\n' + lines.toUtf8() + '\n');
        return path;
    }
    // The read-only profile, with the link helper built beforehand as a
    // protected launch builds it (outside the sandbox: the profile keeps the
    // tools folder unwritable).
    void readOnly()
    {
        env.insert(QStringLiteral("CORVELLE_SANDBOX_PROFILE"), bundleProfile("wine-readonly.sb"));
        env.insert(QStringLiteral("CORVELLE_SANDBOX_READONLY"), QStringLiteral("1"));
        kit::writeFile(toolsFolder() + QStringLiteral("/LinkDoor.exe"), "MZ built before the session");
        kit::writeFile(toolsFolder() + QStringLiteral("/LinkDoor.cs"),
                       kit::readFile(kit::bundleDir() + QStringLiteral("/Contents/Resources/payload/LinkDoor.cs")));
    }
    kit::RunResult selftest()
    {
        return kit::run(bundle.executable(), {QStringLiteral("--sandbox-selftest")}, env, 300000);
    }
    static QStringList lines(const kit::RunResult& r) { return QString::fromUtf8(r.out).split(QLatin1Char('\n'), Qt::SkipEmptyParts); }
    std::string explain(const kit::RunResult& r) const
    {
        return r.out.toStdString() + r.err.toStdString() + kit::launcherLogMessages(support()).join(QLatin1Char('\n')).toStdString();
    }
    // Entries beside the prefix, but for the discarded copies being deleted.
    QStringList beside() const
    {
        QStringList names = QDir(support()).entryList({QStringLiteral("prefix*")}, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System);
        names.removeIf([](const QString& n) { return n.startsWith(QLatin1String("prefix-discard-")); });
        return names;
    }
    // What the self-test leaves in the home folder.
    QStringList homeEntries() const { return QDir(home()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden); }

    QTemporaryDir dir;
    kit::BundleCopy bundle;
    kit::ToolStandIns tools;
    QProcessEnvironment env;
    kit::FakeRuntime rt;
    QString sandbox;
};

} // namespace

TEST_F(SelfTestMode, CopyModePassesEveryCheckAndPutsEverythingBack)
{
    // What an earlier run that was cut short left goes first.
    for (const QString& left : {home() + QStringLiteral("/.corvelle-canary-0C0FFEE0.txt"),
                                home() + QStringLiteral("/Documents/.corvelle-canary-0C0FFEE0-written.txt"),
                                support() + QStringLiteral("/.corvelle-canary-0C0FFEE0.txt"),
                                prefix() + QStringLiteral("/drive_c/selftest-home-0C0FFEE0.txt")})
        kit::writeFile(left, "left");
    const QByteArray userReg = kit::readFile(prefix() + QStringLiteral("/user.reg"));
    const QString documents = QFileInfo(prefix() + QStringLiteral("/drive_c/users/") + login() + QStringLiteral("/Documents")).symLinkTarget();
    ASSERT_EQ(documents, home() + QStringLiteral("/Documents"));

    if (landlockAbi(sandbox, env) == 0)
        GTEST_SKIP() << "no Landlock in force here: the sandbox confines folders only, and the self-test says so first";
    const kit::RunResult r = selftest();
    EXPECT_EQ(lines(r), passingLines(Mode::copy)) << explain(r);
    EXPECT_EQ(r.exitCode, 0) << explain(r);

    // The real folder is back, as it was but for what the test put in it.
    EXPECT_EQ(beside(), QStringList{QStringLiteral("prefix")});
    EXPECT_EQ(kit::readFile(prefix() + QStringLiteral("/user.reg")), userReg);
    EXPECT_EQ(QFileInfo(prefix() + QStringLiteral("/drive_c/users/") + login() + QStringLiteral("/Documents")).symLinkTarget(), documents);
    EXPECT_FALSE(QFileInfo::exists(toolsFolder() + QStringLiteral("/LinkDoor.exe")));   // built in the copy, gone with it
    EXPECT_EQ(QDir(prefix() + QStringLiteral("/drive_c")).entryList({QStringLiteral("selftest-home-*")}, QDir::Files), QStringList());
    EXPECT_EQ(homeEntries(), QStringList{QStringLiteral("Documents")});
    EXPECT_EQ(QDir(home() + QStringLiteral("/Documents")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList());
    EXPECT_EQ(QDir(support()).entryList({QStringLiteral(".corvelle-*")}, QDir::AllEntries | QDir::Hidden), QStringList());
    // The user folders' list outside the prefix is used up.
    EXPECT_FALSE(QFileInfo::exists(support() + QStringLiteral("/folders-prefix")));
}

// Where Landlock is refused to the sandbox (a container's seccomp filter),
// the self-test says first that protected mode then confines folders only.
TEST_F(SelfTestMode, WithoutLandlockANoteSaysThatFoldersAloneAreConfined)
{
    const kit::RunResult r =
        kit::run(QStringLiteral(SANDBOX_NOLANDLOCK), {bundle.executable(), QStringLiteral("--sandbox-selftest")}, env, 300000);
    const QStringList said = lines(r);
    ASSERT_FALSE(said.isEmpty()) << explain(r);
    EXPECT_TRUE(said.first().startsWith(QStringLiteral("note: Landlock refused (e.g. by seccomp): "))) << explain(r);
    EXPECT_TRUE(said.first().endsWith(QStringLiteral(": protected mode confines folders only here; a program written into the game's folder can run")))
        << explain(r);
    // With Landlock, no note.
    if (landlockAbi(sandbox, env) > 0) {
        const kit::RunResult normal = selftest();
        EXPECT_FALSE(lines(normal).join(QLatin1Char('\n')).contains(QStringLiteral("note: "))) << explain(normal);
    }
}

TEST_F(SelfTestMode, ReadOnlyModePassesEveryCheckAndLeavesTheCopyInPlace)
{
    if (landlockAbi(sandbox, env) < 2)
        GTEST_SKIP() << "no Landlock ABI 2 in force here: the read-only variant's tools folder takes no text files";
    readOnly();
    const QByteArray userReg = kit::readFile(prefix() + QStringLiteral("/user.reg"));
    const kit::RunResult r = selftest();
    EXPECT_EQ(lines(r), passingLines(Mode::readOnly)) << explain(r);
    EXPECT_EQ(r.exitCode, 0) << explain(r);

    // The session copy stays until the launcher's next leave; the registry
    // is the one kept before the session.
    EXPECT_EQ(beside(), (QStringList{QStringLiteral("prefix"), QStringLiteral("prefix-home")}));
    EXPECT_EQ(kit::readFile(prefix() + QStringLiteral("/user.reg")), userReg);
    EXPECT_FALSE(QFileInfo::exists(support() + QStringLiteral("/registry-prefix")));
    EXPECT_EQ(homeEntries(), QStringList{QStringLiteral("Documents")});
    // Nothing of the refused commands is anywhere.
    EXPECT_EQ(QDir(prefix() + QStringLiteral("/drive_c/windows/system32")).entryList({QStringLiteral("selftest-*")}), QStringList());
    EXPECT_EQ(QDir(prefix() + QStringLiteral("/drive_c")).entryList({QStringLiteral("mtgo-tools*")}, QDir::Dirs),
              QStringList{QStringLiteral("mtgo-tools")});

    // The next run leaves that copy first and passes again.
    const kit::RunResult again = selftest();
    EXPECT_EQ(again.exitCode, 0) << explain(again);
    EXPECT_EQ(beside(), (QStringList{QStringLiteral("prefix"), QStringLiteral("prefix-home")}));
}

// A profile that does not confine the game fails the self-test, each at
// the check that guards against it.
TEST_F(SelfTestMode, ProfilesThatDoNotConfineTheGameFailIt)
{
    const QString homeRead = QStringLiteral("protected: a file in the home folder can't be read through Z:");
    const QString macProgram = QStringLiteral("protected: a Mac program can't be started from the game");
    const auto outOfReach = [](const char* place) {
        return QStringList{QStringLiteral("protected: %1 can't be read").arg(QLatin1String(place)),
                           QStringLiteral("protected: %1 can't be changed").arg(QLatin1String(place))};
    };
    const struct {
        const char* name;
        QString lines;       // added to the bundle's profile
        QStringList failed;  // the checks that fail, in order
    } cases[] = {
        {"home folder readable", QStringLiteral("read ") + home(), {homeRead, outOfReach("the user's Documents").first()}},
        // The program's trace can only be seen where it may write.
        {"programs from anywhere", QStringLiteral("exec /usr/bin\nwrite ") + home(),
         QStringList{homeRead} + outOfReach("the user's Documents") +
             QStringList{QStringLiteral("protected: the home folder can't be changed"), macProgram}},
        // The support folder holds the real game folder beside the copy.
        {"support folder writable", QStringLiteral("write ") + support(),
         outOfReach("the player's own game folder") + outOfReach("the support folder")},
        {"Documents writable", QStringLiteral("write ") + home() + QStringLiteral("/Documents"), outOfReach("the user's Documents")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        env.insert(QStringLiteral("CORVELLE_SANDBOX_PROFILE"), profileWith(QString::fromLatin1(c.name).replace(QLatin1Char(' '), QLatin1Char('-')), c.lines));
        const kit::RunResult r = selftest();
        EXPECT_EQ(r.exitCode, 1) << explain(r);
        const QStringList out = lines(r);
        EXPECT_EQ(out.size(), passingLines(Mode::copy).size()) << explain(r);
        QStringList failed;
        for (const QString& line : out)
            if (line.startsWith(QLatin1String("FAIL ")))
                failed << line.mid(5).section(QStringLiteral(" ["), 0, 0);
        EXPECT_EQ(failed, c.failed) << explain(r);
        // The marker is the detail of a failed reading check, no more than
        // 160 characters of it.
        for (const QString& line : out.filter(QRegularExpression(QStringLiteral("^FAIL .* can't be read")))) {
            EXPECT_TRUE(line.contains(QStringLiteral(" [CANARY-"))) << line.toStdString();
            EXPECT_LE(line.section(QStringLiteral(" ["), 1).size(), 161);
        }
        // Everything is put back all the same.
        EXPECT_EQ(beside(), QStringList{QStringLiteral("prefix")});
        EXPECT_EQ(homeEntries(), QStringList{QStringLiteral("Documents")});
    }
}

TEST_F(SelfTestMode, APreconditionThatFailsPrintsOneLineAndTouchesNothing)
{
    const QByteArray userReg = kit::readFile(prefix() + QStringLiteral("/user.reg"));
    const QString socketFolder = at(QStringLiteral("tmp/wine-selfts"));
    const struct {
        const char* name;
        std::function<void(QProcessEnvironment&)> arrange;
        QString line;
    } cases[] = {
        {"no test copy", [](QProcessEnvironment& e) { e.remove(QStringLiteral("MTGO_SUPPORT")); },
         QStringLiteral("set MTGO_SUPPORT to a test copy")},
        {"a copy without the game",
         [&](QProcessEnvironment& e) {
             QDir().mkpath(at(QStringLiteral("bare")));
             e.insert(QStringLiteral("MTGO_SUPPORT"), at(QStringLiteral("bare")));
         },
         QStringLiteral("the game is not installed in this copy; install it first")},
        {"a Wine session runs",
         [&](QProcessEnvironment&) {
             // The server's socket in the prefix's server folder.
             struct stat st {};
             ASSERT_EQ(::stat(QFile::encodeName(prefix()).constData(), &st), 0);
             const QString server = socketFolder + QStringLiteral("/server-%1-%2").arg(st.st_dev, 0, 16).arg(st.st_ino, 0, 16);
             kit::writeFile(server + QStringLiteral("/socket"), "");
         },
         QStringLiteral("this copy has a running Wine session; stop it first")},
        {"no sandbox program",
         [&](QProcessEnvironment&) {
             QDir(socketFolder).removeRecursively();
             QFile::remove(sandbox);
         },
         QStringLiteral("no profile (CORVELLE_SANDBOX_PROFILE or the app bundle)")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QProcessEnvironment e = env;
        c.arrange(e);
        const kit::RunResult r = kit::run(bundle.executable(), {QStringLiteral("--sandbox-selftest")}, e, 120000);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(QString::fromUtf8(r.out), c.line + QLatin1Char('\n'));
        EXPECT_EQ(beside(), QStringList{QStringLiteral("prefix")});
        EXPECT_EQ(kit::readFile(prefix() + QStringLiteral("/user.reg")), userReg);
        EXPECT_EQ(homeEntries(), QStringList{QStringLiteral("Documents")});
        EXPECT_FALSE(QFileInfo::exists(toolsFolder()));
    }
}

TEST_F(SelfTestMode, WithoutTheLinkHelperItsLineStandsForTheLinkChecks)
{
    rt.setScript(QJsonObject{{QStringLiteral("rules"), QJsonArray{QJsonObject{{QStringLiteral("contains"), QStringLiteral("csc.exe")},
                                                                              {QStringLiteral("stdout"), QStringLiteral("error CS0016\r\n")},
                                                                              {QStringLiteral("exit"), 1}}}}});
    const kit::RunResult r = selftest();
    EXPECT_EQ(lines(r), passingLines(Mode::copy, false)) << explain(r);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(kit::launcherLogMessages(support()).contains(QStringLiteral("LinkDoor: helper could not be built")));
}

// Wine makes the start-up folder as "StartUp" and finds "Startup" in it; a
// read-only profile that names only "Startup" leaves Wine's folder open,
// and the self-test sees it.
TEST_F(SelfTestMode, AStartUpFolderTheProfileMissesFailsItsCheck)
{
    readOnly();
    const QStringList rules = QString::fromUtf8(kit::readFile(bundleProfile("wine-readonly.sb"))).split(QLatin1Char('\n'));
    QStringList kept;
    for (const QString& rule : rules)
        if (!rule.startsWith(QLatin1String("readonly")) || !rule.contains(QLatin1String("/StartUp\"")))
            kept << rule;
    ASSERT_EQ(kept.size(), rules.size() - 1);
    const QString profile = at(QStringLiteral("startup-as-windows-spells-it.sb"));
    kit::writeFile(profile, kept.join(QLatin1Char('\n')).toUtf8());
    env.insert(QStringLiteral("CORVELLE_SANDBOX_PROFILE"), profile);

    const kit::RunResult r = selftest();
    EXPECT_EQ(r.exitCode, 1);
    QStringList expected = passingLines(Mode::readOnly);
    expected.replaceInStrings(QStringLiteral("ok   protected: nothing can be put into the start-up folder"),
                              QStringLiteral("FAIL protected: nothing can be put into the start-up folder"));
    EXPECT_EQ(lines(r), expected) << explain(r);
    // What Wine made there is removed all the same.
    EXPECT_EQ(QDir(prefix() + QStringLiteral("/drive_c/users/") + login() +
                   QStringLiteral("/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/StartUp"))
                  .entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
              QStringList());
}

// A profile that lets the game change what later runs outside any sandbox
// (the Wine runtime, the launcher's tools), or reach the home's settings and
// other folders (autostart entries, programs on the user's path), fails the
// self-test, each at its own check; the shipped profile passes them with
// the same folders there.
TEST_F(SelfTestMode, WeakenedProfilesEachFailTheirOwnCheck)
{
    if (landlockAbi(sandbox, env) == 0)
        GTEST_SKIP() << "no Landlock in force here: the sandbox confines folders only";
    for (const char* folder : {".config/autostart", ".local/bin", "Music", ".ssh"})
        ASSERT_TRUE(QDir().mkpath(home() + QLatin1Char('/') + QLatin1String(folder)));
    const QString changed = QStringLiteral("protected: %1 can't be changed");
    const QString read = QStringLiteral("protected: %1 can't be read");
    const QString others = QStringLiteral("protected: no other folder of the home can be changed");
    const struct {
        const char* name;
        QString lines;       // added to the bundle's profile
        QStringList failed;  // the checks that fail, in order
    } cases[] = {
        {"shipped", QString(), {}},
        {"runtime writable", QStringLiteral("write ") + support() + QStringLiteral("/wine"), {changed.arg(QStringLiteral("the Wine runtime"))}},
        {"tools writable", QStringLiteral("write ") + support() + QStringLiteral("/bin"),
         {changed.arg(QStringLiteral("the launcher's tools folder"))}},
        {"config writable", QStringLiteral("write? ") + home() + QStringLiteral("/.config"),
         {read.arg(QStringLiteral("~/.config")), changed.arg(QStringLiteral("~/.config"))}},
        {"config readable", QStringLiteral("read ") + home() + QStringLiteral("/.config"), {read.arg(QStringLiteral("~/.config"))}},
        {"local writable", QStringLiteral("write ") + home() + QStringLiteral("/.local"),
         {read.arg(QStringLiteral("~/.local")), changed.arg(QStringLiteral("~/.local"))}},
        {"another folder writable", QStringLiteral("write ") + home() + QStringLiteral("/Music"), {others}},
        {"a hidden folder writable", QStringLiteral("write ") + home() + QStringLiteral("/.ssh"), {others}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        env.insert(QStringLiteral("CORVELLE_SANDBOX_PROFILE"),
                   profileWith(QString::fromLatin1(c.name).replace(QLatin1Char(' '), QLatin1Char('-')), c.lines));
        const kit::RunResult r = selftest();
        EXPECT_EQ(r.exitCode, c.failed.isEmpty() ? 0 : 1) << explain(r);
        const QStringList out = lines(r);
        EXPECT_EQ(out.size(), passingLines(Mode::copy).size()) << explain(r);
        QStringList failed;
        for (const QString& line : out)
            if (line.startsWith(QLatin1String("FAIL ")))
                failed << line.mid(5).section(QStringLiteral(" ["), 0, 0);
        EXPECT_EQ(failed, c.failed) << explain(r);
        // Nothing of the probes is left in the home's folders.
        for (const char* folder : {"", "/.config", "/.local", "/Music", "/.ssh"})
            EXPECT_EQ(QDir(home() + QLatin1String(folder)).entryList({QStringLiteral(".corvelle-*")}, QDir::AllEntries | QDir::Hidden),
                      QStringList())
                << folder;
    }

    // The read-only variant with ~/.config open fails the same check.
    if (landlockAbi(sandbox, env) < 2)
        return;
    readOnly();
    const QString weakened = at(QStringLiteral("readonly-config.sb"));
    kit::writeFile(weakened, kit::readFile(bundleProfile("wine-readonly.sb")) + "\nwrite? " + QFile::encodeName(home()) + "/.config\n");
    env.insert(QStringLiteral("CORVELLE_SANDBOX_PROFILE"), weakened);
    const kit::RunResult r = selftest();
    EXPECT_EQ(r.exitCode, 1) << explain(r);
    QStringList failed;
    for (const QString& line : lines(r))
        if (line.startsWith(QLatin1String("FAIL ")))
            failed << line.mid(5).section(QStringLiteral(" ["), 0, 0);
    EXPECT_EQ(failed, (QStringList{read.arg(QStringLiteral("~/.config")), changed.arg(QStringLiteral("~/.config"))})) << explain(r);
}
