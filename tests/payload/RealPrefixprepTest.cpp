// The install scripts with the real prefixprep on fake runtime archives (the
// kit's fake Wine). The shipped tool from the build's bundle on a prefix that
// already holds the framework: it validates the unpacked runtime, imports its
// bootstrap registry through Wine's reg and says DONE; the scripts finish the
// installation around it. The tool's test build on a fresh prefix: it
// downloads the fixture framework package and the shim libraries from a
// loopback server and installs them, and the script turns each of its steps
// into a status line.

#include "tests/kit/FakeRuntime.h"
#include "tests/kit/FrameworkPackage.h"
#include "tests/kit/HttpTestServer.h"
#include "tests/payload/PayloadKit.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <csignal>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

using namespace payloadtest;

namespace {

// The digest prefixprep pins for Microsoft's offline installer; a prefix
// whose marker holds it (with the framework files) counts as prepared.
const QByteArray kFrameworkDigest = "c0ca2e0c9cd18a24a0a77369a13fae2c2c4e8bc83355dd24e5ddc00f9d791fe3";

class RealPrefixprep : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(b.ok());
        ASSERT_TRUE(b.useTool(kit::bundleDir() + QStringLiteral("/Contents/MacOS/prefixprep")))
            << "the build puts prefixprep into the bundle";
        QDir().mkpath(b.root() + QStringLiteral("/home/Desktop"));
    }

    // The framework as prefixprep leaves it, for this machine's processor.
    void seedPreparedPrefix(const QString& prefix) const
    {
        const QString folder = kit::nativePeMachine() == 0xAA64 ? QStringLiteral("FrameworkArm64") : QStringLiteral("Framework64");
        const QString fw = prefix + QStringLiteral("/drive_c/windows/Microsoft.NET/") + folder + QStringLiteral("/v4.0.30319");
        kit::writeFile(prefix + QStringLiteral("/system.reg"), "WINE REGISTRY Version 2\n");
        kit::writeFile(fw + QStringLiteral("/clr.dll"), kit::peImage(kit::nativePeMachine()));
        kit::writeFile(fw + QStringLiteral("/clrjit.dll"), kit::peImage(kit::nativePeMachine()));
        kit::writeFile(fw + QStringLiteral("/Config/machine.config"), "<?xml version=\"1.0\"?>\n<configuration>\n</configuration>\n");
        kit::writeFile(prefix + QStringLiteral("/drive_c/windows/Microsoft.NET/Framework64/v4.0.30319/mscoree.tlb"), "tlb");
        QDir().mkpath(prefix + QStringLiteral("/drive_c/windows/system32"));
        kit::writeFile(prefix + QStringLiteral("/.mtgo-framework.sha256"), kFrameworkDigest);
    }

    // The ARM64 installation with the tool's test build on a fresh support
    // folder: a runtime archive pinned in wine-arm64.sha256, the framework
    // from downloads. Returns the script's environment; digest is the
    // runtime archive's.
    QProcessEnvironment freshArm64(const FrameworkDownloads& downloads, QString* digest = nullptr) const
    {
        EXPECT_TRUE(b.useTool(prefixprepTestBuild()));
        const QString archive = b.root() + QStringLiteral("/wine-arm64.tar.gz");
        const QString sha = b.pinArm64Runtime(archive, b.makeArm64Runtime(archive));
        if (digest)
            *digest = sha;
        QProcessEnvironment env = b.installEnv();
        downloads.addTo(env);
        return env;
    }

    QList<kit::FakeWineCall> wineCalls(const QString& bin) const
    {
        return kit::readFakeWineRecord(bin + QStringLiteral("/fakewine-record.jsonl"));
    }

    PayloadBundle b;
};

TEST_F(RealPrefixprep, Arm64InstallAndUpgradeFinishWithVersionAndDone)
{
    const QString archive = b.root() + QStringLiteral("/wine-arm64.tar.gz");
    const QString digest = b.pinArm64Runtime(archive, b.makeArm64Runtime(archive));
    const QString prefix = b.support() + QStringLiteral("/prefix-arm64");
    seedPreparedPrefix(prefix);

    kit::RunResult r = b.run(QStringLiteral("install-arm64.sh"), b.installEnv(), 60000);
    ASSERT_EQ(r.exitCode, 0) << r.out.constData() << kit::readFile(b.support() + QStringLiteral("/logs/install.log")).constData();
    EXPECT_EQ(lastLine(r.out), "DONE");
    EXPECT_EQ(b.status(), QStringLiteral("DONE"));
    EXPECT_TRUE(installedFor(b.support(), QStringLiteral("arm64")));
    EXPECT_EQ(kit::readFile(b.support() + QStringLiteral("/wine-arm64/.version")), digest.left(12).toLatin1());

    // The tool ran the unpacked runtime's Wine in the engine's prefix.
    const QString bin = b.support() + QStringLiteral("/wine-arm64/MTGO.app/Contents/Resources/bin");
    const QList<kit::FakeWineCall> calls = wineCalls(bin);
    ASSERT_FALSE(calls.isEmpty());
    EXPECT_EQ(calls.first().args.mid(0, 2), (QStringList{QStringLiteral("reg"), QStringLiteral("import")}));
    EXPECT_EQ(calls.first().env.value(QStringLiteral("WINEPREFIX")), prefix);

    // The runtime upgrade: a newer build over the installed one.
    kit::writeFile(b.support() + QStringLiteral("/wine-arm64/.version"), "aaaaaaaaaaaa");
    r = b.run(QStringLiteral("install-arm64.sh"), b.upgradeEnv(), 60000);
    ASSERT_EQ(r.exitCode, 0) << r.out.constData();
    EXPECT_TRUE(r.out.contains("DONE"));
    EXPECT_EQ(kit::readFile(b.support() + QStringLiteral("/wine-arm64/.version")), digest.left(12).toLatin1());
    EXPECT_EQ(b.leftovers(), QStringList());
}

// The step texts of a status history in order, each once per run of lines
// that share it; percents checked to be whole numbers that never go back.
QStringList stepsOf(const QStringList& history)
{
    QStringList steps;
    int last = 0;
    for (const QString& line : history) {
        const qsizetype bar = line.indexOf(QLatin1Char('|'));
        const QString step = bar < 0 ? line : line.mid(bar + 1);
        if (bar >= 0) {
            bool ok = false;
            const int pct = line.left(bar).toInt(&ok);
            EXPECT_TRUE(ok && pct >= last && pct <= 100) << line.toStdString();
            last = pct;
        }
        if (steps.isEmpty() || steps.last() != step)
            steps << step;
    }
    return steps;
}

TEST_F(RealPrefixprep, Arm64InstallOnAFreshPrefixWithTheFrameworkDownloads)
{
    FrameworkDownloads downloads(b.root());
    QString digest;
    const QProcessEnvironment env = freshArm64(downloads, &digest);
    // What a killed tool left in the cache: a partial download, a work
    // folder with an unpacked installer.
    const QString cache = b.support() + QStringLiteral("/cache");
    const QString uuid = QStringLiteral("0F8C2B1E-3D4A-4E5F-9A6B-7C8D9E0F1A2B");
    kit::writeFile(cache + QStringLiteral("/.download-") + uuid, "partial");
    kit::writeFile(cache + QLatin1Char('/') + downloads.package().architecture + QStringLiteral("/.download-") + uuid, "partial");
    kit::writeFile(cache + QStringLiteral("/framework-") + uuid + QStringLiteral("/components/x"), "unpacked");

    const kit::RunResult r = b.run(QStringLiteral("install-arm64.sh"), env, 60000);
    const QByteArray log = kit::readFile(b.support() + QStringLiteral("/logs/install.log"));
    ASSERT_EQ(r.exitCode, 0) << r.out.constData() << log.constData();
    EXPECT_EQ(lastLine(r.out), "DONE");
    EXPECT_TRUE(isAscii(r.out));

    // Every step of the tool became a status line, in the tool's order.
    const QStringList history = b.statusHistory();
    EXPECT_EQ(stepsOf(history),
              (QStringList{QStringLiteral("Checking Wine..."), QStringLiteral("Unpacking Wine..."),
                           QStringLiteral("Preparing the Windows environment..."), QStringLiteral("Downloading .NET Framework 4.8.1..."),
                           QStringLiteral("Unpacking .NET Framework 4.8.1..."), QStringLiteral("Installing .NET Framework 4.8.1..."),
                           QStringLiteral("Downloading .NET Framework components..."), QStringLiteral("Configuring .NET Framework 4.8.1..."),
                           QStringLiteral("Optimizing .NET Framework..."), QStringLiteral("Finishing..."), QStringLiteral("DONE")}))
        << history.join(QLatin1Char('\n')).toStdString();
    // The download's reports run up to the whole installer; each component
    // and the native images move the bar.
    for (const char* line : {"24|Downloading .NET Framework 4.8.1...", "44|Downloading .NET Framework 4.8.1...",
                             "57|Installing .NET Framework 4.8.1...", "80|Installing .NET Framework 4.8.1...",
                             "88|Configuring .NET Framework 4.8.1...", "98|Optimizing .NET Framework...", "99|Finishing..."})
        EXPECT_TRUE(history.contains(QLatin1String(line))) << line;
    EXPECT_EQ(b.status(), QStringLiteral("DONE"));

    // The prefix holds the framework of the served package, the markers say
    // so, and the runtime names its build: 12 characters, no line end.
    const QString prefix = b.support() + QStringLiteral("/prefix-arm64");
    const kit::FrameworkPackage& package = downloads.package();
    EXPECT_EQ(kit::readFile(prefix + QStringLiteral("/.mtgo-framework.sha256")), package.installerSha256.toLatin1());
    EXPECT_TRUE(QFileInfo(prefix + QStringLiteral("/drive_c/windows/Microsoft.NET/") + kit::FrameworkPackage::frameworkFolder(package.architecture) +
                          QStringLiteral("/v4.0.30319/clr.dll"))
                    .isFile());
    EXPECT_TRUE(QFileInfo::exists(prefix + QStringLiteral("/.mtgo-arm64-ready")));
    EXPECT_EQ(kit::readFile(b.support() + QStringLiteral("/wine-arm64/.version")), digest.left(12).toLatin1());
    EXPECT_TRUE(installedFor(b.support(), QStringLiteral("arm64")));
    EXPECT_EQ(downloads.server().count(kit::FrameworkPackage::installerPath().toUtf8()), 1);
    EXPECT_EQ(b.leftovers(), QStringList());
    EXPECT_EQ(QDir(cache).entryList(QStringList{QStringLiteral("framework-*")}, QDir::AllEntries), QStringList());
}

// Stopped while the tool downloads: the tool, which has no signal handling
// of its own, goes with the script, and so does its partial download.
TEST_F(RealPrefixprep, StoppedDuringTheFrameworkDownloadLeavesNoPartialFile)
{
    FrameworkDownloads downloads(b.root());
    kit::Response stalling;
    stalling.bodyFile = downloads.package().installer;
    stalling.stallAfter = 1000;
    downloads.server().route(kit::FrameworkPackage::installerPath().toUtf8(), stalling);
    const QProcessEnvironment env = freshArm64(downloads);

    QProcess p;
    startScript(p, b.payload() + QStringLiteral("/install-arm64.sh"), env);
    const QDir cache(b.support() + QStringLiteral("/cache"));
    const auto partial = [&] { return cache.entryList(QStringList{QStringLiteral(".download-*")}, QDir::Files | QDir::Hidden); };
    kit::waitUntil([&] { return !partial().isEmpty(); }, 60000);
    ASSERT_EQ(partial().size(), 1) << "the tool did not start its download";

    ::kill(static_cast<pid_t>(p.processId()), SIGTERM);
    // The launcher waits at most 3 seconds for the script at quit.
    ASSERT_TRUE(p.waitForFinished(10000));
    EXPECT_EQ(p.exitCode(), 143);
    EXPECT_EQ(b.status(), QStringLiteral("ERROR|The installation was stopped."));
    EXPECT_EQ(partial(), QStringList());
    EXPECT_FALSE(QFileInfo::exists(b.support() + QStringLiteral("/prefix-arm64/.mtgo-arm64-ready")));
    EXPECT_FALSE(QFileInfo::exists(b.support() + QStringLiteral("/wine-arm64/.version")));
    EXPECT_EQ(b.leftovers(), QStringList());
}

// A download that is not the pinned installer: the tool's message becomes
// the status error; the runtime is in place but names no build, so the next
// start tries again; nothing half-done is left.
TEST_F(RealPrefixprep, Arm64InstallWithAChangedFrameworkDownloadFails)
{
    FrameworkDownloads downloads(b.root());
    QByteArray changed = kit::readFile(downloads.package().installer);
    changed[changed.size() / 2] = static_cast<char>(changed[changed.size() / 2] ^ 0x01);
    kit::Response response;
    response.body = changed;
    downloads.server().route(kit::FrameworkPackage::installerPath().toUtf8(), response);
    const QProcessEnvironment env = freshArm64(downloads);

    const kit::RunResult r = b.run(QStringLiteral("install-arm64.sh"), env, 60000);
    EXPECT_EQ(r.exitCode, 1);
    const QString message = QStringLiteral("ERROR|.NET Framework 4.8.1 failed to install. SHA-256 mismatch for ") +
                            QFileInfo(kit::FrameworkPackage::installerPath()).fileName() + QLatin1Char('.');
    EXPECT_EQ(lastLine(r.out), message.toUtf8());
    EXPECT_EQ(b.status(), message);
    EXPECT_FALSE(QFileInfo::exists(b.support() + QStringLiteral("/prefix-arm64/.mtgo-arm64-ready")));
    EXPECT_FALSE(QFileInfo::exists(b.support() + QStringLiteral("/prefix-arm64/.mtgo-framework.sha256")));
    EXPECT_FALSE(QFileInfo::exists(b.support() + QStringLiteral("/wine-arm64/.version")));
    EXPECT_FALSE(installedFor(b.support(), QStringLiteral("arm64")));
    EXPECT_EQ(b.leftovers(), QStringList());
}

TEST_F(RealPrefixprep, ItsErrorLineBecomesTheStatusError)
{
    const QString top = b.root() + QStringLiteral("/arm64-src");
    const kit::FakeRuntime rt = kit::FakeRuntime::create(top + QStringLiteral("/MTGO.app/Contents/Resources"));
    QFile::remove(rt.bin + QStringLiteral("/7zz"));
    const QString archive = b.root() + QStringLiteral("/wine-arm64.tar.gz");
    b.pinArm64Runtime(archive, packFolder(top, archive));

    const kit::RunResult r = b.run(QStringLiteral("install-arm64.sh"), b.installEnv(), 60000);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(b.status(), QStringLiteral("ERROR|.NET Framework 4.8.1 failed to install. Runtime executable is missing or not executable: 7zz"));
    EXPECT_FALSE(QFileInfo::exists(b.support() + QStringLiteral("/prefix-arm64/.mtgo-arm64-ready")));
    EXPECT_FALSE(QFileInfo::exists(b.support() + QStringLiteral("/wine-arm64/.version")));
}

// The x86_64 runtime in the usual Wine layout without a manifest of its own:
// the one install.sh writes is what the tool accepts.
TEST_F(RealPrefixprep, RosettaInstallWithTheWrittenManifest)
{
    const QString archive = b.root() + QStringLiteral("/wine-x86_64.tar.gz");
    const QByteArray bytes = b.makeX86_64Runtime(archive);
    ASSERT_FALSE(bytes.isEmpty());
    QMap<QString, QString> sources = pinned(QStringLiteral("WINE_X86_64"), archive, bytes);
    sources.insert(b.audioPatch("MZ audio patch"));
    b.writeSources(sources);
    seedPreparedPrefix(b.support() + QStringLiteral("/prefix"));

    const kit::RunResult r = b.run(QStringLiteral("install.sh"), b.installEnv(), 60000);
    ASSERT_EQ(r.exitCode, 0) << r.out.constData() << kit::readFile(b.support() + QStringLiteral("/logs/install.log")).constData();
    EXPECT_EQ(lastLine(r.out), "DONE");
    EXPECT_TRUE(installedFor(b.support(), QStringLiteral("rosetta")));
    EXPECT_EQ(b.leftovers(), QStringList());
}

// A system Wine whose wine is a program itself (not a distribution's
// script): the runtime's bin/wine leads straight to it, and the tool finds
// the archiver in the runtime's own bin, not beside the system's program.
TEST_F(RealPrefixprep, RosettaInstallFromASystemWineWhoseWineIsAProgram)
{
    if (::getuid() != 0)
        GTEST_SKIP() << "a system Wine is root's: run as root";
    // The kit's fake Wine, a program of machine code, as the system's wine
    // and wineserver (and its X11 driver), in Wine's own layout.
    const QString system = b.root() + QStringLiteral("/system-wine");
    const QString fake = system + QStringLiteral("/wine");
    ASSERT_TRUE(QDir().mkpath(system + QStringLiteral("/x86_64-unix")));
    for (const QString& name : {QStringLiteral("wine"), QStringLiteral("wineserver"), QStringLiteral("x86_64-unix/winex11.so")}) {
        ASSERT_TRUE(QFile::copy(kit::fakeWinePath(), system + QLatin1Char('/') + name));
        ::chmod(QFile::encodeName(system + QLatin1Char('/') + name).constData(), 0755);
    }
    kit::writeFile(system + QStringLiteral("/x86_64-windows/ntdll.dll"), kit::peImage(kit::nativePeMachine()));
    ASSERT_FALSE(QFileInfo::exists(system + QStringLiteral("/7zz")));
    seedPreparedPrefix(b.support() + QStringLiteral("/prefix"));

    const kit::RunResult r = b.installWithSystemWine(system, b.audioPatch("MZ audio patch"));
    ASSERT_EQ(r.exitCode, 0) << r.out.constData() << kit::readFile(b.support() + QStringLiteral("/logs/install.log")).constData();
    EXPECT_EQ(lastLine(r.out), "DONE");
    EXPECT_TRUE(installedFor(b.support(), QStringLiteral("rosetta")));
    const QString bin = b.support() + QStringLiteral("/wine/Wine Staging.app/Contents/Resources/wine/bin");
    EXPECT_EQ(QFileInfo(bin + QStringLiteral("/wine")).symLinkTarget(), fake);
    EXPECT_EQ(b.leftovers(), QStringList());
}

} // namespace
