// The protected mode's wrap: the profile and availability rules, the
// sandbox-exec command line and environment, the Wine server directory, the
// sandboxed-process test and the copy check.

#include "tests/app/AppFixture.h"

#include "platform/ChildProcess.h"
#include "platform/ProcessTable.h"
#include "tests/kit/Kit.h"
#include "Protected/Sandbox.h"
#include "Settings.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QScopeGuard>

#include <csignal>
#include <sys/stat.h>
#include <unistd.h>

using namespace apptest;

namespace {
class SandboxWrap : public ::testing::Test {
protected:
    void SetUp() override
    {
        freshStart();
        qunsetenv("CORVELLE_SANDBOX_PROFILE");
        qunsetenv("CORVELLE_PROTECTED");
    }
    void TearDown() override
    {
        qunsetenv("CORVELLE_SANDBOX_PROFILE");
        qunsetenv("CORVELLE_PROTECTED");
        QFile::remove(tools().path() + QStringLiteral("/sandbox-exec"));
    }
    QString profileFile()
    {
        const QString p = root() + QStringLiteral("/wine.sb");
        kit::writeFile(p, "(version 1)");
        return p;
    }
};
} // namespace

TEST_F(SandboxWrap, UnavailableWithoutProfileOrProgram)
{
    EXPECT_FALSE(Sandbox::profile().has_value());
    EXPECT_FALSE(Sandbox::available());
    EXPECT_FALSE(Sandbox::command(QStringLiteral("/x/wine"), {}).has_value());

    qputenv("CORVELLE_SANDBOX_PROFILE", QFile::encodeName(profileFile()));
    EXPECT_TRUE(Sandbox::profile().has_value());
    EXPECT_FALSE(Sandbox::available());   // no sandbox-exec yet
    tools().add(QStringLiteral("sandbox-exec"));
    EXPECT_TRUE(Sandbox::available());

    // A profile named but missing falls back to the bundle's, here none.
    qputenv("CORVELLE_SANDBOX_PROFILE", "/nonexistent/wine.sb");
    EXPECT_FALSE(Sandbox::profile().has_value());
    const QString bundled = root() + QStringLiteral("/Test.app/Contents/Resources/sandbox/wine.sb");
    kit::writeFile(bundled, "(version 1)");
    EXPECT_EQ(Sandbox::profile().value_or(QString()), bundled);
    QFile::remove(bundled);
}

TEST_F(SandboxWrap, WantedFollowsTheSwitchOrTheEnvironment)
{
    qputenv("CORVELLE_SANDBOX_PROFILE", QFile::encodeName(profileFile()));
    tools().add(QStringLiteral("sandbox-exec"));
    EXPECT_FALSE(Sandbox::wanted());
    Settings::shared().setProtectedMode(true);
    EXPECT_TRUE(Sandbox::wanted());
    for (const char* value : {"0", "", "true"}) {
        qputenv("CORVELLE_PROTECTED", value);
        EXPECT_FALSE(Sandbox::wanted()) << value;
    }
    Settings::shared().setProtectedMode(false);
    qputenv("CORVELLE_PROTECTED", "1");
    EXPECT_TRUE(Sandbox::wanted());
    QFile::remove(tools().path() + QStringLiteral("/sandbox-exec"));
    EXPECT_FALSE(Sandbox::wanted());
}

TEST_F(SandboxWrap, CommandPassesEightParametersInKeyOrder)
{
    const QString profile = profileFile();
    qputenv("CORVELLE_SANDBOX_PROFILE", QFile::encodeName(profile));
    const QString exec = tools().add(QStringLiteral("sandbox-exec"));
    // The prefix is a link: PREFIX names its target.
    const QString real = root() + QStringLiteral("/realprefix");
    QDir().mkpath(real);
    ASSERT_TRUE(QFile::link(real, support() + QStringLiteral("/prefix")));

    const auto cmd = Sandbox::command(QStringLiteral("/r/wine"), {QStringLiteral("start"), QStringLiteral("a b")});
    ASSERT_TRUE(cmd.has_value());
    EXPECT_EQ(cmd->program, exec);
    ASSERT_EQ(cmd->args.size(), 2 + 16 + 3);
    EXPECT_EQ(cmd->args.mid(0, 2), QStringList({QStringLiteral("-f"), profile}));
    QStringList keys;
    for (int i = 2; i < 18; i += 2) {
        EXPECT_EQ(cmd->args[i], QStringLiteral("-D"));
        keys << cmd->args[i + 1].section(QLatin1Char('='), 0, 0);
    }
    EXPECT_EQ(keys, QStringList({"CACHE", "EXCHANGE", "PREFIX", "RUNTIME", "TMP", "TOOLS", "WINEPORT", "WINETMP"}));
    EXPECT_EQ(cmd->args[7], QStringLiteral("PREFIX=") + real);
    EXPECT_EQ(cmd->args.mid(18), QStringList({QStringLiteral("/r/wine"), QStringLiteral("start"), QStringLiteral("a b")}));

    // WINETMP names the folder Wine uses for this prefix's server.
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(real).constData(), &st), 0);
    const QString server = QStringLiteral("/tmp/.wine-%1/server-%2-%3")
                               .arg(::getuid())
                               .arg(static_cast<qulonglong>(st.st_dev), 0, 16)
                               .arg(static_cast<qulonglong>(st.st_ino), 0, 16);
    EXPECT_EQ(cmd->args[17], QStringLiteral("WINETMP=") + server);
    // Nothing to cut here: no /private in front of /tmp.
    EXPECT_EQ(cmd->args[15], QStringLiteral("WINEPORT=") + server);
    // The folders the run needs exist.
    EXPECT_TRUE(QFileInfo(Sandbox::exchange()).isDir());
    EXPECT_TRUE(QFileInfo(Sandbox::tmp()).isDir());
    // The cache is the launcher's own, not the user's whole cache folder.
    EXPECT_EQ(cmd->args[3], QStringLiteral("CACHE=") + Sandbox::realPath(support() + QStringLiteral("/cache")));
    EXPECT_TRUE(QFileInfo(Sandbox::cache()).isDir());
    EXPECT_EQ(cmd->args[11], QStringLiteral("TMP=") + Sandbox::realPath(Sandbox::tmp()));
}

// Debian's Wine names its server folder's parent in the prefix's
// "wineserver" file and puts it under TMPDIR: plain runs find it under the
// launcher's TMPDIR, runs inside the sandbox under the sandbox's.
TEST_F(SandboxWrap, DebiansWineServerFolderInBothForms)
{
    qputenv("CORVELLE_SANDBOX_PROFILE", QFile::encodeName(profileFile()));
    tools().add(QStringLiteral("sandbox-exec"));
    const QString prefix = support() + QStringLiteral("/prefix");
    QDir().mkpath(prefix);
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(prefix).constData(), &st), 0);
    const QString leaf = QStringLiteral("/server-%1-%2")
                             .arg(static_cast<qulonglong>(st.st_dev), 0, 16)
                             .arg(static_cast<qulonglong>(st.st_ino), 0, 16);
    const QString launcherTmp = root() + QStringLiteral("/systmp");
    qputenv("TMPDIR", QFile::encodeName(launcherTmp + QStringLiteral("/")));

    struct Case {
        QByteArray file;
        bool debian;
    } const cases[] = {
        {"wine-kXyyuV", true},
        {"wine-kXyyuV\n", true},
        {"wine-../../etc", false},
        {"wine-kXyyuVextra", false},
        {"", false},
    };
    for (const Case& c : cases) {
        kit::writeFile(prefix + QStringLiteral("/wineserver"), c.file);
        const auto cmd = Sandbox::command(QStringLiteral("/r/wine"), {});
        ASSERT_TRUE(cmd.has_value());
        const QString plain = c.debian ? launcherTmp + QStringLiteral("/wine-kXyyuV") + leaf
                                       : QStringLiteral("/tmp/.wine-%1").arg(::getuid()) + leaf;
        const QString inside = c.debian ? Sandbox::realPath(Sandbox::tmp()) + QStringLiteral("/wine-kXyyuV") + leaf : plain;
        EXPECT_EQ(Sandbox::sessionDir(), plain) << c.file.constData();
        EXPECT_EQ(cmd->args[17], QStringLiteral("WINETMP=") + plain) << c.file.constData();
        EXPECT_EQ(cmd->args[15], QStringLiteral("WINEPORT=") + inside) << c.file.constData();
    }
    // A link in the file's place is not read.
    QFile::remove(prefix + QStringLiteral("/wineserver"));
    kit::writeFile(root() + QStringLiteral("/name"), "wine-kXyyuV");
    ASSERT_TRUE(QFile::link(root() + QStringLiteral("/name"), prefix + QStringLiteral("/wineserver")));
    EXPECT_TRUE(Sandbox::sessionDir().startsWith(QStringLiteral("/tmp/.wine-")));
    qunsetenv("TMPDIR");
}

TEST_F(SandboxWrap, AvailableOnlyWhenTheSandboxStartsHere)
{
    qputenv("CORVELLE_SANDBOX_PROFILE", QFile::encodeName(profileFile()));
    const QString exec = tools().path() + QStringLiteral("/sandbox-exec");
    // A program that is there but cannot start a sandbox.
    kit::writeFile(exec, "#!/bin/sh\nexit 1\n", true);
    EXPECT_FALSE(Sandbox::available());
    EXPECT_FALSE(Sandbox::wanted());
    EXPECT_FALSE(Sandbox::command(QStringLiteral("/r/wine"), {}).has_value());
    // The bundle's own program starts one on this machine.
    QFile::remove(exec);
    ASSERT_TRUE(QFile::copy(kit::bundleDir() + QStringLiteral("/Contents/MacOS/sandbox-exec"), exec));
    if (QProcess::execute(exec, {QStringLiteral("--check")}) != 0)
        GTEST_SKIP() << "no sandbox on this machine (sandbox-exec --check)";
    EXPECT_TRUE(Sandbox::available());
    EXPECT_TRUE(Sandbox::command(QStringLiteral("/r/wine"), {}).has_value());
}

TEST_F(SandboxWrap, EnvironmentDropsTheDockNameLibrary)
{
    Sandbox::Env env{{QStringLiteral("DYLD_INSERT_LIBRARIES"), QStringLiteral("/x.dylib")},
                     {QStringLiteral("LD_PRELOAD"), QStringLiteral("/x.so")},
                     {QStringLiteral("MTGO_DOCK_NAME"), QStringLiteral("MTGO")},
                     {QStringLiteral("WINEPREFIX"), QStringLiteral("/p")},
                     {QStringLiteral("HOME"), QStringLiteral("/elsewhere")}};
    qputenv("DISPLAY", ":7");
    qputenv("XDG_RUNTIME_DIR", "/run/user/4242");
    qputenv("SECRET_TOKEN", "x");
    const auto out = Sandbox::environment(env);
    qunsetenv("DISPLAY");
    qunsetenv("XDG_RUNTIME_DIR");
    qunsetenv("SECRET_TOKEN");
    EXPECT_FALSE(out.count(QStringLiteral("DYLD_INSERT_LIBRARIES")));
    EXPECT_FALSE(out.count(QStringLiteral("LD_PRELOAD")));
    EXPECT_FALSE(out.count(QStringLiteral("MTGO_DOCK_NAME")));
    EXPECT_EQ(out.at(QStringLiteral("WINEPREFIX")), QStringLiteral("/p"));
    EXPECT_EQ(out.at(QStringLiteral("TMPDIR")), Sandbox::realPath(Sandbox::tmp()) + QLatin1Char('/'));
    EXPECT_EQ(out.at(QStringLiteral("XDG_CACHE_HOME")), Sandbox::realPath(Sandbox::cache()));
    // The user's home folder (the test's), whatever the map said.
    EXPECT_EQ(out.at(QStringLiteral("HOME")), root() + QStringLiteral("/home"));
    EXPECT_EQ(out.at(QStringLiteral("USER")), out.at(QStringLiteral("LOGNAME")));
    // The display and sound server pass; nothing else of the launcher's own.
    EXPECT_EQ(out.at(QStringLiteral("DISPLAY")), QStringLiteral(":7"));
    EXPECT_EQ(out.at(QStringLiteral("XDG_RUNTIME_DIR")), QStringLiteral("/run/user/4242"));
    EXPECT_FALSE(out.count(QStringLiteral("SECRET_TOKEN")));
    EXPECT_FALSE(out.count(QStringLiteral("WAYLAND_DISPLAY")));
}

TEST_F(SandboxWrap, SessionDirectoryAndSocket)
{
    // No prefix: device and inode 0, and so no session.
    EXPECT_TRUE(Sandbox::sessionDir().endsWith(QStringLiteral("/server-0-0")));
    EXPECT_FALSE(Sandbox::sessionRunning());
    QDir().mkpath(support() + QStringLiteral("/prefix"));
    const QString dir = Sandbox::sessionDir();
    QDir().mkpath(dir);
    // A dangling link as the socket still counts.
    ASSERT_TRUE(QFile::link(QStringLiteral("/nonexistent"), dir + QStringLiteral("/socket")));
    EXPECT_TRUE(Sandbox::sessionRunning());
    QDir(dir).removeRecursively();
    EXPECT_FALSE(Sandbox::sessionRunning());
}

TEST_F(SandboxWrap, RealPathAndTheActiveSwitch)
{
    EXPECT_EQ(Sandbox::realPath(QStringLiteral("/nonexistent/x")), QStringLiteral("/nonexistent/x"));
    EXPECT_EQ(Sandbox::realPath(root() + QStringLiteral("/support/../support")), Sandbox::realPath(support()));
    EXPECT_FALSE(Sandbox::active());
    Sandbox::setActive(true);
    EXPECT_TRUE(Sandbox::active());
    Sandbox::setActive(false);
}

TEST_F(SandboxWrap, AProcessInAnotherMountNamespaceCountsAsSandboxed)
{
    // The test's own children, asked of the machine's table.
    platform::ProcessTable& scripted = platform::ProcessTable::current();
    platform::ProcessTable::install(nullptr);
    const auto putBack = qScopeGuard([&scripted] { platform::ProcessTable::install(&scripted); });
    EXPECT_FALSE(Sandbox::isSandboxed(::getpid()));
    EXPECT_FALSE(Sandbox::isSandboxed(999999));
    platform::SpawnOptions o;
    o.program = QStringLiteral("/bin/sleep");
    o.arguments = {QStringLiteral("5")};
    auto plain = platform::ChildProcess::start(o);
    ASSERT_TRUE(plain->started());
    EXPECT_FALSE(Sandbox::isSandboxed(plain->pid()));
    plain->sendSignal(SIGKILL);
    plain->waitBlocking();

    o.program = QStringLiteral("/usr/bin/unshare");
    o.arguments = {QStringLiteral("-m"), QStringLiteral("/bin/sleep"), QStringLiteral("120")};
    auto boxed = platform::ChildProcess::start(o);
    ASSERT_TRUE(boxed->started());
    // Until unshare has made its namespace (or has failed to); the time is a
    // safety net for a loaded machine.
    bool seen = false;
    kit::waitUntil([&] { return (seen = Sandbox::isSandboxed(boxed->pid())) || !boxed->isRunning(); }, 60000);
    boxed->sendSignal(SIGKILL);
    const int status = boxed->waitBlocking();
    if (!seen && status != SIGKILL)
        GTEST_SKIP() << "no mount namespaces here";
    EXPECT_TRUE(seen);
}

TEST_F(SandboxWrap, OnlyARealFolderBesideThePrefixIsACopyInPlace)
{
    EXPECT_FALSE(Sandbox::onCopy());
    // A link to a folder is not a copy.
    QDir().mkpath(root() + QStringLiteral("/somewhere"));
    ASSERT_TRUE(QFile::link(root() + QStringLiteral("/somewhere"), Sandbox::home()));
    EXPECT_FALSE(Sandbox::onCopy());
    Sandbox::leaveCopy();
    EXPECT_TRUE(QFileInfo(Sandbox::home()).isSymLink());
    QFile::remove(Sandbox::home());
    // The real folder left aside with no copy in its place gets its name
    // back.
    QDir().mkpath(Sandbox::home());
    EXPECT_TRUE(Sandbox::onCopy());
    Sandbox::leaveCopy();
    EXPECT_FALSE(Sandbox::onCopy());
    EXPECT_TRUE(QFileInfo(support() + QStringLiteral("/prefix")).isDir());
}
