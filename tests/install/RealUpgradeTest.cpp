// The runtime upgrade before a launch with the real install-arm64.sh and the
// real prefixprep (its test build) on a fresh support folder: a fake runtime
// archive checked against the payload's wine-arm64.sha256, the fixture .NET
// Framework package from a loopback server. The launcher logs the upgrade
// once; afterwards the runtime is current and nothing runs.

#include "tests/install/InstallFixture.h"

#include "tests/kit/Coro.h"
#include "Engine/Engine.h"
#include "tests/kit/FrameworkPackage.h"
#include "tests/kit/Kit.h"
#include "tests/payload/PayloadKit.h"

#include <QFile>
#include <QFileInfo>

using namespace apptest;
using namespace installtest;

namespace {

class RealUpgrade : public InstallTest {
protected:
    void await(QCoro::Task<>&& task) { ASSERT_TRUE(kit::await(std::move(task), 60000)); }
    QStringList upgradeLines() const { return logMessages().filter(QStringLiteral("runtime upgrade")); }
};

} // namespace

TEST_F(RealUpgrade, FreshSupportFolderGetsTheShippedRuntimeOnce)
{
    copyBuiltPayload();
    payloadtest::PayloadBundle fixtures;
    ASSERT_TRUE(fixtures.ok());
    const QString archive = fixtures.root() + QStringLiteral("/wine-arm64.tar.gz");
    const QByteArray bytes = fixtures.makeArm64Runtime(archive);
    ASSERT_FALSE(bytes.isEmpty());
    const QString digest = payloadtest::sha256Hex(bytes);
    kit::writeFile(payloadDir() + QStringLiteral("/wine-arm64.sha256"), digest.toLatin1() + '\n');
    kit::writeFile(payloadDir() + QStringLiteral("/sources.conf"), "WINE_ARM64_SOURCE=" + archive.toUtf8() + '\n');
    ASSERT_TRUE(kit::writeFile(macosDir() + QStringLiteral("/prefixprep"), kit::readFile(payloadtest::prefixprepTestBuild()), true));
    const payloadtest::FrameworkDownloads downloads(fixtures.root());
    qputenv("PREFIXPREP_TEST_CATALOGUE", QFile::encodeName(downloads.catalogue()));
    struct Unset {
        ~Unset() { qunsetenv("PREFIXPREP_TEST_CATALOGUE"); }
    } unset;

    Engine& engine = Engine::shared();
    EXPECT_FALSE(engine.runtimeIsCurrent());
    EXPECT_FALSE(engine.isInstalled());
    await(engine.upgradeRuntimeIfNeeded());
    const QString install = readText(support() + QStringLiteral("/logs/install.log"));
    EXPECT_EQ(upgradeLines(), QStringList{QStringLiteral("runtime upgrade - → ") + digest.left(12) + QStringLiteral(": ok")})
        << install.toStdString();
    // The tool prepared the new prefix with the served framework.
    EXPECT_TRUE(install.contains(QStringLiteral("prefixprep ended with status 0")));
    EXPECT_EQ(kit::readFile(support() + QStringLiteral("/prefix-arm64/.mtgo-framework.sha256")),
              downloads.package().installerSha256.toLatin1());
    EXPECT_EQ(kit::readFile(support() + QStringLiteral("/wine-arm64/.version")), digest.left(12).toLatin1());
    EXPECT_TRUE(QFileInfo::exists(support() + QStringLiteral("/prefix-arm64/.mtgo-arm64-ready")));
    EXPECT_TRUE(engine.runtimeIsCurrent());
    EXPECT_TRUE(engine.isInstalled());

    // Current now: the next launch runs nothing.
    QFile::remove(logFile());
    QFile::remove(support() + QStringLiteral("/logs/install.log"));
    await(engine.upgradeRuntimeIfNeeded());
    EXPECT_EQ(upgradeLines(), QStringList());
    EXPECT_FALSE(QFileInfo::exists(support() + QStringLiteral("/logs/install.log")));
}
