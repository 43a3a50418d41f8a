// The installer itself, driven from the test with a runtime of the other
// architecture than this machine's (which the tool's own runtime check would
// refuse): the arm64 package name, folders, InstallRoot values and cache.
#include "tests/kit/Printers.h"
#include "tests/kit/Coro.h"
#include "tests/kit/FakeRuntime.h"
#include "prefixprep/FrameworkInstaller.h"
#include "tests/kit/FrameworkPackage.h"
#include "tests/kit/HttpTestServer.h"
#include "tests/kit/Kit.h"
#include "prefixprep/WineRuntime.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace prefixprep;

namespace {

// Every test starts with its own temporary folder, fake runtime, arm64 package and local server.
// The catalogue built here points the installer at that server, so the download addresses and the
// expected hashes come from the same package build.
class Arm64Installer : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The fake Wine links the prefix's desktop into HOME.
        savedHome = qgetenv("HOME");
        QDir().mkpath(dir.filePath(QStringLiteral("home/Desktop")));
        qputenv("HOME", QFile::encodeName(dir.filePath(QStringLiteral("home"))));
        // Removed so that a value set in the developer's shell cannot reach the run.
        qunsetenv("MTGO_WINEDEBUG");
        rt = kit::FakeRuntime::create(dir.filePath(QStringLiteral("rt")));
        package = kit::FrameworkPackage::build(dir.filePath(QStringLiteral("package")), {.architecture = QStringLiteral("arm64")});
        package.serve(server);
        catalogue.package = {QUrl(server.url(kit::FrameworkPackage::installerPath())), package.installerSha256};
        // One entry for each shim the package built; their names are what the test later expects
        // to find in the arm64 cache folder.
        for (const auto& shim : package.shims)
            catalogue.arm64ActivationLibraries.append({shim.name, {QUrl(server.url(shim.urlPath)), shim.sha256}});
        prefix = dir.filePath(QStringLiteral("prefix"));
    }
    void TearDown() override { qputenv("HOME", savedHome); }

    // Declared first and so destroyed last: the folder outlives the runtime, package and server
    // objects set up inside it.
    QTemporaryDir dir;
    QByteArray savedHome;
    kit::FakeRuntime rt;
    kit::FrameworkPackage package;
    kit::HttpTestServer server;
    DownloadCatalogue catalogue;
    QString prefix;
};

} // namespace

TEST_F(Arm64Installer, InstallsTheArm64FrameworkAndItsActivation)
{
    const WineRuntime runtime(RuntimeArchitecture::arm64, prefix, rt.wine, rt.wineloader, rt.wineserver, rt.bin + QStringLiteral("/7zz"), std::nullopt);
    QStringList reports;
    const QString cache = dir.filePath(QStringLiteral("cache"));
    // The callback writes to reports by reference, so that list has to be declared before the
    // installer and outlive it.
    FrameworkInstaller installer(runtime, cache, dir.filePath(QStringLiteral("session.log")),
                                 [&](const Progress& p) { reports << p.printed(); }, catalogue);
    // A failed run stops the test here, since the checks below take last() of lists that need
    // reports in them.
    ASSERT_TRUE(kit::await(installer.installIfNeeded(WineRuntime::startupRegistry(true)), 60000));
    // Other reports follow the component counts, so they are filtered out first; equal numbers
    // mean that the count reached its total.
    EXPECT_EQ(reports.filter(QStringLiteral("components(")).last(), QStringLiteral("components(4, 4)"));
    EXPECT_EQ(reports.last(), QStringLiteral("optimized"));
    EXPECT_TRUE(installer.isPrepared());
    // The marker file holds the installer's hash as plain text, with no line end.
    EXPECT_EQ(kit::readFile(prefix + QStringLiteral("/.mtgo-framework.sha256")), package.installerSha256.toUtf8());

    // FrameworkArm64 gets the framework; Framework64 only the type library;
    // no system-folder destination, but the activation library.
    const QString c = prefix + QStringLiteral("/drive_c/windows/");
    for (const char* present : {"Microsoft.NET/FrameworkArm64/v4.0.30319/clr.dll", "Microsoft.NET/FrameworkArm64/v4.0.30319/clrjit.dll",
                                "Microsoft.NET/Framework64/v4.0.30319/mscoree.tlb", "Microsoft.NET/FrameworkArm64/v4.0.30319/mscoreei.dll",
                                "Microsoft.NET/assembly/GAC_ARM64/System.Xaml/v4.0_4.0.0.0__b77a5c561934e089/System.Xaml.dll",
                                "system32/msvcr120_clr0400.dll", "system32/mscoree.dll", "system32/dfshim.dll"})
        EXPECT_TRUE(QFileInfo::exists(c + QLatin1String(present))) << present;
    // The x86_64 counterparts must stay away, and mscoreei.dll belongs in the framework folder
    // checked above, not in system32.
    for (const char* absent : {"system32/mscoreei.dll", "Microsoft.NET/Framework64/v4.0.30319/clr.dll", "Microsoft.NET/assembly/GAC_64"})
        EXPECT_FALSE(QFileInfo::exists(c + QLatin1String(absent))) << absent;
    // entryList sorts by name, hence dfshim before mscoree. Comparing the whole list also catches
    // any extra file left in the folder.
    EXPECT_EQ(QDir(cache + QStringLiteral("/arm64")).entryList(QDir::Files), (QStringList{QStringLiteral("dfshim.dll"), QStringLiteral("mscoree.dll")}));

    QStringList runs;
    // Registry imports are left out and all other calls kept. value() gives an empty string past
    // the end, so a call with one argument, such as "wineserver -k", can be tested the same way.
    for (const auto& call : rt.calls())
        if (call.args.value(0) != QLatin1String("reg") || call.args.value(1) != QLatin1String("import"))
            runs << call.program + QLatin1Char(' ') + call.args.join(QLatin1Char(' '));
    // No backslash at the end: the InstallRoot lines add it after %1, giving
    // C:\windows\Microsoft.NET\FrameworkArm64\, while the ngen line continues the path from it.
    const QString w = QStringLiteral("C:\\windows\\Microsoft.NET\\FrameworkArm64");
    // The order counts as much as the content: a call added, dropped or moved fails the test.
    // "wineserver -w" returns once the prefix's server has ended, so the registry changes and
    // winecfg are finished before ngen starts, and ngen's own server is gone at the end.
    EXPECT_EQ(runs, (QStringList{
                        QStringLiteral("wineserver -k"),
                        QStringLiteral("wineserver -w"),
                        QStringLiteral("wine reg add HKLM\\Software\\Microsoft\\.NETFramework /v InstallRoot /t REG_SZ /d %1\\ /f").arg(w),
                        QStringLiteral("wine reg add HKLM\\Software\\Microsoft\\.NETFramework /v InstallRootArm64 /t REG_SZ /d %1\\ /f").arg(w),
                        QStringLiteral("wine reg add HKCU\\Software\\Wine\\DllOverrides /v mscoree /t REG_SZ /d native /f"),
                        QStringLiteral("wine reg add HKCU\\Software\\Wine\\DllOverrides /v dfshim /t REG_SZ /d native /f"),
                        QStringLiteral("wine winecfg -v win11"),
                        QStringLiteral("wineserver -w"),
                        QStringLiteral("wine %1\\v4.0.30319\\ngen.exe install %1\\v4.0.30319\\WPF\\PresentationFramework.dll /nologo").arg(w),
                        QStringLiteral("wineserver -w"),
                    }));
}
