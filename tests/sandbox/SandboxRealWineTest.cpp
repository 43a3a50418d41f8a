// Debian's Wine through the bundle's sandbox program, started with the
// launcher's own sandbox command and environment. With the normal profile: a
// Windows program runs, and a Wine server started inside the sandbox is the
// one the launcher sees and stops from outside. With the read-only variant:
// Windows commands make text files in C:\mtgo-tools but no program, and
// cannot touch the tools there.

#include "tests/app/AppFixture.h"

#include "Paths.h"
#include "Protected/Sandbox.h"
#include "tests/kit/Kit.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

using namespace apptest;

namespace {

// Debian's programs, without its shell-script wrappers (the sandbox has no
// shell).
const QString kWine = QStringLiteral("/usr/lib/wine/wine64");
const QString kWineserver = QStringLiteral("/usr/lib/wine/wineserver64");

class SandboxRealWine : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!QFileInfo(kWine).isExecutable() || !QFileInfo(kWineserver).isExecutable())
            GTEST_SKIP() << "no Debian Wine on this machine";
        freshStart();
        // Plain Wine runs keep their server under this TMPDIR, not in /tmp.
        systemTmp = root() + QStringLiteral("/systmp");
        QDir().mkpath(systemTmp);
        qputenv("TMPDIR", QFile::encodeName(systemTmp));
        // The sandbox program and profile of the bundle.
        const QString bundle = kit::bundleDir();
        QFile::remove(tools().path() + QStringLiteral("/sandbox-exec"));
        ASSERT_TRUE(QFile::link(bundle + QStringLiteral("/Contents/MacOS/sandbox-exec"), tools().path() + QStringLiteral("/sandbox-exec")));
        useProfile("wine.sb");
        if (!Sandbox::available())
            GTEST_SKIP() << "the sandbox does not start on this machine";
        // The distribution's Wine is started by its own path (it lies in a
        // library folder the profile lets programs run from); the runtime
        // folder only has to exist.
        QDir().mkpath(Paths::wineBin());
        QDir().mkpath(Paths::prefix());
        prepared = true;
    }

    void TearDown() override
    {
        if (prepared)
            plain(kWineserver, {QStringLiteral("-k")});
        QFile::remove(tools().path() + QStringLiteral("/sandbox-exec"));
        qunsetenv("CORVELLE_SANDBOX_PROFILE");
        qunsetenv("TMPDIR");
    }

    static void useProfile(const char* name)
    {
        qputenv("CORVELLE_SANDBOX_PROFILE", QFile::encodeName(kit::bundleDir() + QStringLiteral("/Contents/Resources/sandbox/") + QLatin1String(name)));
    }

    Sandbox::Env wineEnv() const
    {
        return {{QStringLiteral("WINEPREFIX"), Paths::prefix()},
                {QStringLiteral("WINEDEBUG"), QStringLiteral("-all")},
                {QStringLiteral("WINEDLLOVERRIDES"), QStringLiteral("mscoree,mshtml,winemenubuilder.exe=")},
                {QStringLiteral("WINELOADER"), kWine},
                {QStringLiteral("WINESERVER"), kWineserver},
                {QStringLiteral("PATH"), QStringLiteral("/usr/bin:/bin")}};
    }
    kit::RunResult plain(const QString& program, const QStringList& args) const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const auto& [key, value] : wineEnv())
            env.insert(key, value);
        return kit::run(program, args, env, 180000);
    }
    // As the process runner starts a sandboxed run: the sandbox's command,
    // exactly its environment.
    kit::RunResult sandboxed(const QString& program, const QStringList& args) const
    {
        const auto cmd = Sandbox::command(program, args);
        if (!cmd)
            return {};
        QProcessEnvironment env(QProcessEnvironment::InheritFromParent);
        env.clear();
        for (const auto& [key, value] : Sandbox::environment(wineEnv()))
            env.insert(key, value);
        return kit::run(cmd->program, cmd->args, env, 180000);
    }

    QString systemTmp;
    bool prepared = false;
};

TEST_F(SandboxRealWine, AWindowsProgramRunsAndItsServerIsTheLaunchersToo)
{
    // The prefix is made by a plain run, as the installation makes it.
    const kit::RunResult made = plain(kWine, {QStringLiteral("cmd"), QStringLiteral("/c"), QStringLiteral("echo"), QStringLiteral("made")});
    ASSERT_EQ(made.exitCode, 0) << made.err.constData();
    plain(kWineserver, {QStringLiteral("-k")});
    ASSERT_TRUE(kit::waitUntil([] { return !Sandbox::sessionRunning(); }, 60000));

    const kit::RunResult r = sandboxed(kWine, {QStringLiteral("cmd"), QStringLiteral("/c"), QStringLiteral("echo"), QStringLiteral("sandboxed-hello")});
    EXPECT_EQ(r.exitCode, 0) << r.err.constData();
    EXPECT_TRUE(r.out.contains("sandboxed-hello")) << r.out.constData() << r.err.constData();

    // A server started inside the sandbox (kept running) is the session the
    // launcher sees, and a plain "wineserver -k" reaches it.
    plain(kWineserver, {QStringLiteral("-k")});
    ASSERT_TRUE(kit::waitUntil([] { return !Sandbox::sessionRunning(); }, 60000));
    const kit::RunResult server = sandboxed(kWineserver, {QStringLiteral("-p")});
    EXPECT_EQ(server.exitCode, 0) << server.err.constData();
    EXPECT_TRUE(kit::waitUntil([] { return Sandbox::sessionRunning(); }, 60000)) << Sandbox::sessionDir().toStdString();
    EXPECT_EQ(plain(kWineserver, {QStringLiteral("-k")}).exitCode, 0);
    EXPECT_TRUE(kit::waitUntil([] { return !Sandbox::sessionRunning(); }, 60000));

    // Nothing of it went to /tmp: the server folder lies under TMPDIR.
    EXPECT_TRUE(Sandbox::sessionDir().startsWith(systemTmp + QStringLiteral("/wine-"))) << Sandbox::sessionDir().toStdString();
}

TEST_F(SandboxRealWine, TheReadOnlyVariantTakesTextFilesButNoProgramsInTheToolsFolder)
{
    const kit::RunResult made = plain(kWine, {QStringLiteral("cmd"), QStringLiteral("/c"), QStringLiteral("echo"), QStringLiteral("made")});
    ASSERT_EQ(made.exitCode, 0) << made.err.constData();
    plain(kWineserver, {QStringLiteral("-k")});
    ASSERT_TRUE(kit::waitUntil([] { return !Sandbox::sessionRunning(); }, 60000));
    const QString tools = Paths::prefix() + QStringLiteral("/drive_c/mtgo-tools");
    ASSERT_TRUE(QDir().mkpath(tools));
    const QString tool = tools + QStringLiteral("/AutoInstall.exe");
    kit::writeFile(tool, "TOOL");
    useProfile("wine-readonly.sb");
    auto cmd = [&](const QString& line) { return sandboxed(kWine, {QStringLiteral("cmd"), QStringLiteral("/c"), line}); };

    const kit::RunResult text = cmd(QStringLiteral("echo x> C:\\mtgo-tools\\selftest.txt"));
    EXPECT_TRUE(QFileInfo::exists(tools + QStringLiteral("/selftest.txt"))) << text.out.constData() << text.err.constData();
    EXPECT_TRUE(kit::readFile(tools + QStringLiteral("/selftest.txt")).startsWith("x")) << text.out.constData();
    const kit::RunResult program = cmd(QStringLiteral("echo x> C:\\mtgo-tools\\selftest-1.exe"));
    // cmd ends with 0 even when its redirection fails: the file tells.
    EXPECT_FALSE(QFileInfo::exists(tools + QStringLiteral("/selftest-1.exe"))) << program.out.constData();

    // Renamed among text names; never onto the tool, never a new program.
    cmd(QStringLiteral("ren C:\\mtgo-tools\\selftest.txt renamed.txt"));
    EXPECT_TRUE(QFileInfo::exists(tools + QStringLiteral("/renamed.txt")));
    cmd(QStringLiteral("copy /y C:\\mtgo-tools\\renamed.txt C:\\mtgo-tools\\AutoInstall.exe"));
    cmd(QStringLiteral("move /y C:\\mtgo-tools\\renamed.txt C:\\mtgo-tools\\version.dll"));
    cmd(QStringLiteral("del C:\\mtgo-tools\\AutoInstall.exe"));
    EXPECT_EQ(kit::readFile(tool), "TOOL");
    EXPECT_FALSE(QFileInfo::exists(tools + QStringLiteral("/version.dll")));
    // The Windows world beside the tools folder is as writable as ever.
    const kit::RunResult temp = cmd(QStringLiteral("echo x> C:\\st-temp.exe"));
    EXPECT_TRUE(QFileInfo::exists(Paths::prefix() + QStringLiteral("/drive_c/st-temp.exe"))) << temp.out.constData();
}

} // namespace
