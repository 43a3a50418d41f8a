// The scripts against the distribution's real Wine: install.sh links it in as
// the x86_64 runtime, configure.sh's values reach the prefix's registry (and
// its files on disk), repair.sh removes a real ClickOnce registration.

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

} // namespace
