// "--sandbox-selftest" of the real launcher with Debian's Wine: the runtime
// as install.sh makes it from the system's Wine, a prefix made by that Wine,
// the bundle's sandbox program and profiles. So the self-test's Windows
// commands (cmd's builtins, reg, regedit, rundll32 with a web link, start
// /unix) run in real Wine inside the real sandbox, with the normal and the
// read-only profile, and every check must pass. The link helper is a
// Windows stand-in built with mingw-w64 (its C# source needs .NET, which
// Debian's Wine has not), keeping the helper's contract.

#include "tests/kit/BundleCopy.h"
#include "tests/kit/Kit.h"
#include "tests/kit/ToolStandIns.h"
#include "tests/kit/WineFolders.h"
#include "tests/payload/PayloadKit.h"
#include "tests/protected/SelfTestLines.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

using namespace payloadtest;

namespace {

// Debian's Wine programs, which install.sh leads the runtime to.
const QString kSystemWine = QStringLiteral("/usr/lib/wine");

// The Landlock ABI the sandbox puts in force here, from its --check line;
// 0 when there is none (it then confines folders only) or it cannot start.
int landlockAbi(const QString& sandboxProgram, const QProcessEnvironment& environment)
{
    const QByteArray out = kit::run(sandboxProgram, {QStringLiteral("--check")}, environment, 60000).out;
    const qsizetype at = out.indexOf("Landlock ABI ");
    return at < 0 ? 0 : out.mid(at + 13).split(' ').value(0).toInt();
}

class SelfTestRealWine : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!QFileInfo(kSystemWine + QStringLiteral("/wine64")).isExecutable())
            GTEST_SKIP() << "no Debian Wine on this machine";
        if (!QFileInfo(QStringLiteral(LINKDOOR_STANDIN)).isFile())
            GTEST_SKIP() << "no mingw-w64 to build the link helper's stand-in";
        ASSERT_TRUE(b.ok());
        const kit::RunResult installed = b.installWithSystemWine(kSystemWine, b.audioPatch("MZ audio patch"));
        ASSERT_EQ(installed.exitCode, 0) << installed.out.constData();
        launcher = b.makeLaunchable();
        ASSERT_FALSE(launcher.isEmpty());

        env = b.launcherEnv(tools.path());
        sandbox = tools.path() + QStringLiteral("/sandbox-exec");
        ASSERT_TRUE(QFile::link(kit::bundleDir() + QStringLiteral("/Contents/MacOS/sandbox-exec"), sandbox));
        if (kit::run(sandbox, {QStringLiteral("--check")}, env, 60000).exitCode != 0)
            GTEST_SKIP() << "the sandbox does not start on this machine";

        // A prefix made by that Wine (the stand-in prefixprep made only a
        // folder), its user folders leading into the test's home.
        QDir(prefix()).removeRecursively();
        QDir().mkpath(env.value(QStringLiteral("HOME")) + QStringLiteral("/Documents"));
        made = true;
        const kit::RunResult booted = kit::bootPrefix(wineBin() + QStringLiteral("/wine"), wineBin() + QStringLiteral("/wineserver"), wineEnv());
        ASSERT_EQ(booted.exitCode, 0) << booted.out.constData() << booted.err.constData();
        ASSERT_TRUE(QFileInfo::exists(prefix() + QStringLiteral("/system.reg")));
        // The installation's marker, which went with the folder.
        QFile marker(prefix() + QStringLiteral("/.mtgo-dotnet48"));
        ASSERT_TRUE(marker.open(QIODevice::WriteOnly));
        marker.close();
        // The helper built before the session, as a protected launch builds
        // it, and the game's ClickOnce data folder of an installed game.
        const QString tools = prefix() + QStringLiteral("/drive_c/mtgo-tools");
        QDir().mkpath(tools);
        ASSERT_TRUE(QFile::copy(QStringLiteral(LINKDOOR_STANDIN), tools + QStringLiteral("/LinkDoor.exe")));
        ASSERT_TRUE(QFile::copy(b.payload() + QStringLiteral("/LinkDoor.cs"), tools + QStringLiteral("/LinkDoor.cs")));
        QDir().mkpath(prefix() + QStringLiteral("/drive_c/users/") + loginName() + QStringLiteral("/AppData/Local/Apps/2.0/Data"));
    }

    void TearDown() override
    {
        // The server and the sandbox sessions' keepers are gone before the
        // folder is.
        if (made) {
            kit::endServer(wineBin() + QStringLiteral("/wineserver"), wineEnv());
        }
        EXPECT_TRUE(kit::waitForSandboxSessions(env.value(QStringLiteral("XDG_RUNTIME_DIR"))));
    }

    QString prefix() const { return b.support() + QStringLiteral("/prefix"); }
    QString wineBin() const { return b.support() + QStringLiteral("/wine/Wine Staging.app/Contents/Resources/wine/bin"); }
    QProcessEnvironment wineEnv() const
    {
        QProcessEnvironment e = env;
        e.insert(QStringLiteral("WINEPREFIX"), prefix());
        e.insert(QStringLiteral("WINEDEBUG"), QStringLiteral("-all"));
        // No installer of Wine's .NET or browser engine asks anything.
        e.insert(QStringLiteral("WINEDLLOVERRIDES"), QStringLiteral("mscoree,mshtml,winemenubuilder.exe="));
        return e;
    }
    kit::RunResult selftest(const QProcessEnvironment& e) const
    {
        return kit::run(launcher, {QStringLiteral("--sandbox-selftest")}, e, 600000);
    }
    std::string explain(const kit::RunResult& r) const
    {
        return r.out.toStdString() + r.err.toStdString() + kit::launcherLogMessages(b.support()).join(QLatin1Char('\n')).toStdString();
    }
    static QStringList lines(const kit::RunResult& r) { return QString::fromUtf8(r.out).split(QLatin1Char('\n'), Qt::SkipEmptyParts); }

    PayloadBundle b;
    kit::ToolStandIns tools;
    QProcessEnvironment env;
    QString launcher;
    QString sandbox;
    bool made = false;
};

} // namespace

TEST_F(SelfTestRealWine, EveryCheckPassesWithTheNormalAndTheReadOnlyProfile)
{
    if (landlockAbi(sandbox, env) < 2)
        GTEST_SKIP() << "no Landlock ABI 2 in force here: the sandbox confines folders only (no text files in the read-only tools folder)";
    const kit::RunResult copy = selftest(env);
    EXPECT_EQ(lines(copy), selftest::passingLines(selftest::Mode::copy)) << explain(copy);
    EXPECT_EQ(copy.exitCode, 0) << explain(copy);

    QProcessEnvironment readOnly = env;
    readOnly.insert(QStringLiteral("CORVELLE_SANDBOX_PROFILE"), kit::bundleDir() + QStringLiteral("/Contents/Resources/sandbox/wine-readonly.sb"));
    readOnly.insert(QStringLiteral("CORVELLE_SANDBOX_READONLY"), QStringLiteral("1"));
    const kit::RunResult kept = selftest(readOnly);
    EXPECT_EQ(lines(kept), selftest::passingLines(selftest::Mode::readOnly)) << explain(kept);
    EXPECT_EQ(kept.exitCode, 0) << explain(kept);
}
