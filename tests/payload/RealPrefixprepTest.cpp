// The install scripts with the real prefixprep from the build's bundle, on
// fake runtime archives (the kit's fake Wine) and a prefix that already holds
// the framework: the tool validates the unpacked runtime, imports its
// bootstrap registry through Wine's reg and says DONE; the scripts finish the
// installation around it.

#include "FakeRuntime.h"
#include "PayloadKit.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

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
        const QString tool = kit::bundleDir() + QStringLiteral("/Contents/MacOS/prefixprep");
        ASSERT_TRUE(QFileInfo(tool).isExecutable()) << "the build puts prefixprep into the bundle";
        QFile::remove(b.prefixprep());
        ASSERT_TRUE(QFile::copy(tool, b.prefixprep()));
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

    // A fake runtime at top/<root>, packed as a .tar.gz; returns its bytes.
    QByteArray pack(const QString& top, const QString& archive) const
    {
        const QStringList entries = QDir(top).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
        const kit::RunResult r = kit::run(QStringLiteral("tar"), QStringList{QStringLiteral("-czf"), archive, QStringLiteral("-C"), top} + entries);
        EXPECT_EQ(r.exitCode, 0) << r.err.constData();
        return kit::readFile(archive);
    }

    QList<kit::FakeWineCall> wineCalls(const QString& bin) const
    {
        return kit::readFakeWineRecord(bin + QStringLiteral("/fakewine-record.jsonl"));
    }

    PayloadBundle b;
};

TEST_F(RealPrefixprep, Arm64InstallAndUpgradeFinishWithVersionAndDone)
{
    const QString top = b.root() + QStringLiteral("/arm64-src");
    kit::FakeRuntime::create(top + QStringLiteral("/MTGO.app/Contents/Resources"), {.graphics = true});
    const QString archive = b.root() + QStringLiteral("/wine-arm64.tar.gz");
    const QString digest = sha256Hex(pack(top, archive));
    b.writeArm64Digest(digest.toLatin1() + '\n');
    b.writeSources({{QStringLiteral("WINE_ARM64_SOURCE"), archive}});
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

TEST_F(RealPrefixprep, ItsErrorLineBecomesTheStatusError)
{
    const QString top = b.root() + QStringLiteral("/arm64-src");
    const kit::FakeRuntime rt = kit::FakeRuntime::create(top + QStringLiteral("/MTGO.app/Contents/Resources"));
    QFile::remove(rt.bin + QStringLiteral("/7zz"));
    const QString archive = b.root() + QStringLiteral("/wine-arm64.tar.gz");
    b.writeArm64Digest(sha256Hex(pack(top, archive)).toLatin1());
    b.writeSources({{QStringLiteral("WINE_ARM64_SOURCE"), archive}});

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
    const QString top = b.root() + QStringLiteral("/x86-src");
    const QString root = top + QStringLiteral("/Wine Staging.app/Contents/Resources/wine");
    const kit::FakeRuntime rt = kit::FakeRuntime::create(root);
    QFile::remove(root + QStringLiteral("/runtime.json"));
    QFile::remove(rt.wineloader);
    QDir().mkpath(root + QStringLiteral("/lib/wine/x86_64-unix"));
    QDir().mkpath(root + QStringLiteral("/lib/wine/x86_64-windows"));
    ASSERT_TRUE(QFile::rename(root + QStringLiteral("/lib/wine/unix/winemac.drv.so"), root + QStringLiteral("/lib/wine/x86_64-unix/winemac.drv.so")));
    ASSERT_TRUE(QFile::rename(root + QStringLiteral("/lib/wine/windows/ntdll.dll"), root + QStringLiteral("/lib/wine/x86_64-windows/ntdll.dll")));
    const QString archive = b.root() + QStringLiteral("/wine-x86_64.tar.gz");
    const QByteArray bytes = pack(top, archive);
    const QString audioPatch = b.root() + QStringLiteral("/AudioPatch.exe");
    kit::writeFile(audioPatch, "MZ audio patch");
    b.writeSources({{QStringLiteral("WINE_X86_64_SOURCE"), archive},
                    {QStringLiteral("WINE_X86_64_SHA256"), sha256Hex(bytes)},
                    {QStringLiteral("AUDIOPATCH_SOURCE"), audioPatch},
                    {QStringLiteral("AUDIOPATCH_SHA256"), sha256Hex("MZ audio patch")}});
    seedPreparedPrefix(b.support() + QStringLiteral("/prefix"));

    const kit::RunResult r = b.run(QStringLiteral("install.sh"), b.installEnv(), 60000);
    ASSERT_EQ(r.exitCode, 0) << r.out.constData() << kit::readFile(b.support() + QStringLiteral("/logs/install.log")).constData();
    EXPECT_EQ(lastLine(r.out), "DONE");
    EXPECT_TRUE(installedFor(b.support(), QStringLiteral("rosetta")));
    EXPECT_EQ(b.leftovers(), QStringList());
}

} // namespace
