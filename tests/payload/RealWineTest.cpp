// The scripts against the distribution's real Wine: install.sh links it in as
// the x86_64 runtime, configure.sh's values reach the prefix's registry (and
// its files on disk), repair.sh removes a real ClickOnce registration.

#include "BuildSettings.h"
#include "tests/kit/WineFolders.h"
#include "tests/payload/PayloadKit.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

using namespace payloadtest;

namespace {

// Debian's folder of Wine's scripts: install.sh finds the programs they lead to.
const QString kSystemWine = QStringLiteral("/usr/bin");

class RealWine : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!QFileInfo(kSystemWine + QStringLiteral("/wine")).isExecutable())
            GTEST_SKIP() << "no Wine on this machine";
        ASSERT_TRUE(b.ok());
        env = b.scriptEnv(QStringLiteral("rosetta"));
        env.insert(QStringLiteral("USER"), loginName());
        prefix = env.value(QStringLiteral("MTGO_PREFIX"));

        // The runtime as install.sh sets it up from the system's Wine.
        const kit::RunResult installed = b.installWithSystemWine(kSystemWine, b.audioPatch("MZ audio patch"));
        ASSERT_EQ(installed.exitCode, 0) << installed.out.constData();
        ASSERT_TRUE(installedFor(b.support(), QStringLiteral("rosetta")));

        // A real prefix (the stand-in prefixprep made only drive_c).
        QDir(prefix).removeRecursively();
        const kit::RunResult booted = kit::bootPrefix(env.value(QStringLiteral("WINE")), env.value(QStringLiteral("WINESERVER")), wineEnv());
        ASSERT_EQ(booted.exitCode, 0) << booted.out.constData() << booted.err.constData();
        ASSERT_TRUE(QFileInfo::exists(prefix + QStringLiteral("/system.reg")));
        kit::writeFile(prefix + QStringLiteral("/.mtgo-dotnet48"), "");
    }

    void TearDown() override
    {
        // The server is gone before the folder is.
        if (!prefix.isEmpty()) {
            kit::endServer(env.value(QStringLiteral("WINESERVER")), wineEnv());
        }
    }

    QProcessEnvironment wineEnv() const
    {
        QProcessEnvironment e = env;
        e.insert(QStringLiteral("WINEPREFIX"), prefix);
        e.insert(QStringLiteral("WINEDEBUG"), QStringLiteral("-all"));
        e.insert(QStringLiteral("WINEDLLOVERRIDES"), QStringLiteral("mscoree,mshtml,winemenubuilder.exe="));
        return e;
    }
    kit::RunResult wine(const QStringList& args) const
    {
        return kit::run(env.value(QStringLiteral("WINE")), args, wineEnv(), 120000);
    }
    kit::RunResult wineserver(const QStringList& args) const
    {
        return kit::run(env.value(QStringLiteral("WINESERVER")), args, wineEnv(), 60000);
    }
    QByteArray query(const QString& key, const QString& value) const
    {
        const kit::RunResult r = wine({QStringLiteral("reg"), QStringLiteral("query"), key, QStringLiteral("/v"), value});
        return r.exitCode == 0 ? r.out : QByteArray();
    }

    PayloadBundle b;
    QProcessEnvironment env;
    QString prefix;
};

TEST_F(RealWine, SystemWineRunsFromTheRuntimeFolder)
{
    const kit::RunResult r = kit::run(env.value(QStringLiteral("WINE")), {QStringLiteral("--version")}, wineEnv());
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_TRUE(r.out.startsWith("wine-")) << r.out.constData();
}

TEST_F(RealWine, ConfigureSettingsReachTheRegistryAndItsFiles)
{
    for (int run = 0; run < 2; ++run) {
        const kit::RunResult r = b.run(QStringLiteral("configure.sh"), env, 180000);
        ASSERT_EQ(r.exitCode, 0) << r.out.constData() << kit::readFile(b.support() + QStringLiteral("/logs/install.log")).constData();
        EXPECT_EQ(lastLine(r.out), "settings applied");
    }
    // Saved to disk by the time the script ends.
    const QByteArray user = kit::readFile(prefix + QStringLiteral("/user.reg"));
    EXPECT_TRUE(user.contains("\"ShowCrashDialog\"=dword:00000000")) << "user.reg";
    EXPECT_TRUE(user.contains("\"FontSmoothingGamma\"=dword:00000578"));
    const QByteArray system = kit::readFile(prefix + QStringLiteral("/system.reg"));
    EXPECT_TRUE(system.contains("\"SchUseStrongCrypto\"=dword:00000001"));

    // One server for the queries: a server that ends after its idle time
    // while the next query connects fails that query now and then. (The
    // script waited for its own server to end; TearDown ends this one.)
    ASSERT_TRUE(kit::startPersistentServer(env.value(QStringLiteral("WINESERVER")), wineEnv()));
    EXPECT_TRUE(query(QStringLiteral("HKCU\\Control Panel\\Desktop"), QStringLiteral("FontSmoothing")).contains("REG_SZ    2"));
    EXPECT_TRUE(query(QStringLiteral("HKLM\\Software\\Wow6432Node\\Microsoft\\.NETFramework\\v4.0.30319"),
                      QStringLiteral("SystemDefaultTlsVersions")).contains("0x1"));
    EXPECT_TRUE(query(QStringLiteral("HKCU\\Software\\Wine\\DllOverrides"), QStringLiteral("winemenubuilder.exe")).contains("REG_SZ"));
}

TEST_F(RealWine, RepairRemovesTheClickOnceRegistration)
{
    ASSERT_EQ(wine({QStringLiteral("reg"), QStringLiteral("add"), QString::fromLatin1(kClickOnceKey + "\\Components"),
                    QStringLiteral("/v"), QStringLiteral("x"), QStringLiteral("/d"), QStringLiteral("y"), QStringLiteral("/f")})
                  .exitCode,
              0);
    const QString apps = prefix + QStringLiteral("/drive_c/users/") + loginName() + QStringLiteral("/AppData/Local/Apps/2.0");
    kit::writeFile(apps + QStringLiteral("/AB/CD/mtgo..tion_1/MTGO.exe"), "MZ");
    kit::writeFile(apps + QStringLiteral("/Data/AB/CD/keep.txt"), "keep");

    const kit::RunResult r = b.run(QStringLiteral("repair.sh"), env, 180000);
    ASSERT_EQ(r.exitCode, 0) << r.out.constData() << kit::readFile(b.support() + QStringLiteral("/logs/install.log")).constData();
    EXPECT_EQ(lastLine(r.out), "DONE");
    EXPECT_NE(wine({QStringLiteral("reg"), QStringLiteral("query"), QString::fromLatin1(kClickOnceKey)}).exitCode, 0);
    EXPECT_EQ(QDir(apps).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList{QStringLiteral("Data")});
    EXPECT_TRUE(installedFor(b.support(), QStringLiteral("rosetta")));
}

// The default build's installation (the system's Wine, no other source)
// with the bundle's prefixprep: it stops at 22 %, before anything is
// fetched or changed, with the error that names the README's section.
TEST(DefaultBuild, TheInstallationStopsAt22WithTheReadmeLine)
{
    if (*prefixprep::build::x64MscoreeSha256)
        GTEST_SKIP() << "this build has the shim digests";
    if (!QFileInfo(QStringLiteral("/usr/lib/wine/wine64")).isExecutable())
        GTEST_SKIP() << "no Wine on this machine";
    PayloadBundle b;
    ASSERT_TRUE(b.ok());
    ASSERT_TRUE(b.useTool(kit::bundleDir() + QStringLiteral("/Contents/MacOS/prefixprep")));
    const kit::RunResult r = b.installWithSystemWine(QStringLiteral("/usr/lib/wine"), {});
    EXPECT_EQ(r.exitCode, 1) << r.out.constData();
    EXPECT_TRUE(r.out.contains("[ 22%] Preparing the Windows environment...\n")) << r.out.constData();
    const QString error = QStringLiteral(
        "ERROR|.NET Framework 4.8.1 failed to install. This build cannot verify mscoree.dll: the build setting "
        "PREFIXPREP_X64_MSCOREE_SHA256 is empty. See \"What a default build installs\" in the README.");
    EXPECT_EQ(b.status(), error);
    EXPECT_EQ(lastLine(r.out), error.toUtf8());
    EXPECT_FALSE(QFileInfo::exists(b.support() + QStringLiteral("/prefix/system.reg")));
}

} // namespace
