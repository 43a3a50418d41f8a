// The runtime and prefix upgrades before a launch: when the ARM64 runtime
// counts as current, the runtime upgrade with a test script (the real
// install-arm64.sh with the real prefixprep: RealUpgradeTest.cpp), and the
// configuration marker with a test script and with the real configure.sh
// (recording fake Wine).

#include "tests/install/InstallFixture.h"

#include "tests/kit/Coro.h"
#include "Engine/Engine.h"
#include "tests/kit/Kit.h"
#include "Paths.h"
#include "tests/payload/PayloadKit.h"

#include <QDir>
#include <QFile>

#include <optional>

using namespace apptest;
using namespace installtest;

namespace {

// The digest starts with the twelve characters of kIdentifier. The hash file gets the long form
// and the version file the short one, and the expected log lines spell the short one out, so all
// of them change together.
const QByteArray kDigest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const QString kIdentifier = QStringLiteral("0123456789ab");

QString versionFile()
{
    return support() + QStringLiteral("/wine-arm64/.version");
}

QString hashFile()
{
    return payloadDir() + QStringLiteral("/wine-arm64.sha256");
}

class Upgrade : public InstallTest {
protected:
    // ASSERT_TRUE returns from this helper only, so after a time-out the test body carries on with
    // its next checks.
    void await(QCoro::Task<>&& task) { ASSERT_TRUE(kit::await(std::move(task), 60000)); }
    QString runs() const { return readText(root() + QStringLiteral("/runs")); }
    void clearRuns() const { QFile::remove(root() + QStringLiteral("/runs")); }
    // Keeps the log messages that begin with either upgrade's text, so other launcher messages
    // can't upset the exact list comparisons below.
    QStringList upgradeLines() const
    {
        return logMessages().filter(QRegularExpression(QStringLiteral("^(runtime upgrade|configure v3)")));
    }
};

} // namespace

TEST_F(Upgrade, WhenTheRuntimeIsCurrent)
{
    const std::optional<QByteArray> none;
    // The hash side is lenient: leading blanks, empty lines and a word after the digest are
    // skipped. The version side must equal the digest's first twelve characters, give or take a
    // line end, so the full digest counts as another build. With an empty hash and an empty
    // version the two would be equal, yet the runtime must not count as current.
    const struct {
        const char* name;
        std::optional<QByteArray> hash;
        std::optional<QByteArray> version;
        bool current;
    } cases[] = {
        {"the identifier", kDigest + "\n", kIdentifier.toLatin1(), true},
        {"with a line end", kDigest, kIdentifier.toLatin1() + "\n", true},
        {"hash after blanks and an empty line", "  \n\n" + kDigest + "  sha256\n", kIdentifier.toLatin1(), true},
        {"the full digest", kDigest, kDigest, false},
        {"another build", kDigest, QByteArray("aaaaaaaaaaaa"), false},
        {"no version file", kDigest, none, false},
        {"version not UTF-8", kDigest, QByteArray("\xff\xfe"), false},
        {"empty hash file", QByteArray(" \n"), QByteArray(), false},
        {"no hash file", none, kIdentifier.toLatin1(), false},
    };
    Engine& engine = Engine::shared();
    for (const auto& c : cases) {
        // Both files go first, so a row with no value tests a missing file and not what the
        // previous row left.
        QFile::remove(hashFile());
        QFile::remove(versionFile());
        if (c.hash)
            kit::writeFile(hashFile(), *c.hash);
        // An empty byte array still writes a file; only a missing optional leaves it out.
        if (c.version)
            kit::writeFile(versionFile(), *c.version);
        // One shared engine answers for all rows, so its answer has to follow the files as they
        // are now, not an earlier result.
        EXPECT_EQ(engine.runtimeIsCurrent(), c.current) << c.name;
    }
}

TEST_F(Upgrade, RuntimeUpgradeRunsTheArm64ScriptAndLogsItsOutcome)
{
    // The test script writes the identifier unless told not to, and prints
    // what it is given.
    writeScript(QStringLiteral("install-arm64.sh"), R"SH(
{
    echo "MTGO_SUPPORT=${MTGO_SUPPORT-unset} MTGO_NO_LAUNCH=${MTGO_NO_LAUNCH-unset} MTGO_NO_APP=${MTGO_NO_APP-unset}"
} >>"$MTGO_SUPPORT/../runs"
[ -n "$TEST_VERSION" ] && mkdir -p "$MTGO_SUPPORT/wine-arm64" && printf '%s\n' "$TEST_VERSION" >"$MTGO_SUPPORT/wine-arm64/.version"
printf '%b' "$TEST_OUTPUT"
exit "${TEST_EXIT:-0}"
)SH");
    kit::writeFile(hashFile(), kDigest + "\n");
    // The script prints "unset" only for a variable that is absent, not for an empty one. The line
    // therefore also checks that neither MTGO_NO_LAUNCH nor MTGO_NO_APP is passed.
    const QString run = QStringLiteral("MTGO_SUPPORT=") + support() + QStringLiteral(" MTGO_NO_LAUNCH=unset MTGO_NO_APP=unset\n");
    // The outcome hangs on more than the script's output: the fourth row prints DONE and exits 0
    // but leaves no version file, and is logged as failed. The first row never prints DONE, does
    // write the version, and is logged as ok. A missing old version shows as "-" in the log line.
    const struct {
        const char* name;
        std::optional<QByteArray> installed;
        QByteArray output;
        bool writesVersion;
        int exit;
        QString line;   // empty: the script does not run
    } cases[] = {
        {"first install of the runtime", std::nullopt, "[ 99%] Finishing...\n[100%] Done\n", true, 0,
         QStringLiteral("runtime upgrade - → 0123456789ab: ok")},
        {"a new build", QByteArray("aaaaaaaaaaaa\n"), "DONE\n", true, 0,
         QStringLiteral("runtime upgrade aaaaaaaaaaaa → 0123456789ab: ok")},
        {"the script fails", QByteArray("aaaaaaaaaaaa"), "ERROR|Unpacking the ARM64 Wine runtime failed.\n", false, 1,
         QStringLiteral("runtime upgrade aaaaaaaaaaaa → 0123456789ab: failed")},
        {"DONE without the new version", std::nullopt, "DONE\n", false, 0,
         QStringLiteral("runtime upgrade - → 0123456789ab: failed")},
        {"already current", kIdentifier.toLatin1() + "\n", "DONE\n", true, 0, QString()},
    };
    Engine& engine = Engine::shared();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the version an earlier row left. Without this the fourth row would find
        // aaaaaaaaaaaa from the third and log that in place of "-".
        QDir(support() + QStringLiteral("/wine-arm64")).removeRecursively();
        if (c.installed)
            kit::writeFile(versionFile(), *c.installed);
        clearRuns();
        QFile::remove(logFile());
        // A marker text: if it is still there afterwards, the upgrade never touched the step text.
        engine.setStepText(QStringLiteral("Before"));
        qputenv("TEST_OUTPUT", c.output);
        // An empty value makes the script's -n test false, so it writes no version file.
        qputenv("TEST_VERSION", c.writesVersion ? kIdentifier.toLatin1() : QByteArray());
        qputenv("TEST_EXIT", QByteArray::number(c.exit));
        await(engine.upgradeRuntimeIfNeeded());
        if (c.line.isEmpty()) {
            EXPECT_EQ(runs(), QString());
            EXPECT_EQ(upgradeLines(), QStringList());
            EXPECT_EQ(engine.stepText(), QStringLiteral("Before"));
        } else {
            EXPECT_EQ(runs(), run);
            EXPECT_EQ(upgradeLines(), QStringList{c.line});
            EXPECT_EQ(engine.stepText(), QStringLiteral("Updating Wine…"));
        }
    }

    // Nothing happens without a hash file, with an empty one, or on the
    // rosetta engine.
    clearRuns();
    QFile::remove(logFile());
    // With no version file the runtime isn't current, so only the hash file or the engine can be
    // what holds the upgrade back in the three calls below.
    QFile::remove(versionFile());
    kit::writeFile(hashFile(), "\n");
    await(engine.upgradeRuntimeIfNeeded());
    QFile::remove(hashFile());
    await(engine.upgradeRuntimeIfNeeded());
    // A usable hash again, so that the rosetta engine is the only reason left not to run.
    kit::writeFile(hashFile(), kDigest);
    useEngine(WineEngine::rosetta);
    await(engine.upgradeRuntimeIfNeeded());
    // Neither the runs file nor the log is cleared between the three calls, so one check covers
    // them all.
    EXPECT_EQ(runs(), QString());
    EXPECT_EQ(upgradeLines(), QStringList());
    // The variables belong to the whole test process and would otherwise reach scripts that later
    // tests run.
    for (const char* name : {"TEST_OUTPUT", "TEST_VERSION", "TEST_EXIT"})
        qunsetenv(name);
}

TEST_F(Upgrade, ConfigurationMarker)
{
    writeScript(QStringLiteral("configure.sh"), R"SH(
echo "MTGO_PREFIX=${MTGO_PREFIX-unset} MTGO_ENGINE=${MTGO_ENGINE-unset}" >>"$MTGO_SUPPORT/../runs"
printf '%b' "$TEST_OUTPUT"
)SH");
    Engine& engine = Engine::shared();
    // Clears the log before each call, so upgradeLines shows the last call only. The runs file is
    // left to grow, one line per run of the script, which is how the checks below count runs.
    const auto configure = [&](const QByteArray& output) {
        qputenv("TEST_OUTPUT", output);
        QFile::remove(logFile());
        await(engine.upgradePrefixIfNeeded());
    };
    for (const WineEngine e : {WineEngine::arm64, WineEngine::rosetta}) {
        const bool arm = e == WineEngine::arm64;
        SCOPED_TRACE(arm ? "arm64" : "rosetta");
        useEngine(e);
        clearRuns();
        const QString prefix = support() + (arm ? QStringLiteral("/prefix-arm64") : QStringLiteral("/prefix"));
        const QString marker = prefix + QStringLiteral("/.mtgo-config-version");
        QDir().mkpath(prefix);
        QFile::remove(marker);

        // Success: exactly "3", written by the launcher; the log names the
        // last line that is not empty.
        configure("importing\nsettings applied\n\n");
        EXPECT_EQ(kit::readFile(marker), "3");
        EXPECT_EQ(upgradeLines(), QStringList{QStringLiteral("configure v3: settings applied")});
        // MTGO_ENGINE is passed for arm64 only; on rosetta the script must find it absent.
        const QString run = QStringLiteral("MTGO_PREFIX=") + prefix + QStringLiteral(" MTGO_ENGINE=") +
                            (arm ? QStringLiteral("arm64") : QStringLiteral("unset")) + QLatin1Char('\n');
        EXPECT_EQ(runs(), run);

        // A second launch runs nothing.
        configure("settings applied\n");
        EXPECT_EQ(runs(), run);
        EXPECT_EQ(upgradeLines(), QStringList());

        // "3" with a line end is not the version: the script runs each time
        // the marker holds it.
        for (int i = 0; i < 2; ++i) {
            // Written anew in each pass, because the successful run before it replaced the marker
            // with a bare "3".
            kit::writeFile(marker, "3\n");
            configure("settings applied\n");
            EXPECT_EQ(kit::readFile(marker), "3");
        }
        // One run from the first success and two from this loop.
        EXPECT_EQ(runs(), run + run + run);

        // Without "settings applied" the marker stays as it was, and the
        // script runs again next time.
        kit::writeFile(marker, "2");
        configure("reg: failed\n");
        configure("");
        EXPECT_EQ(kit::readFile(marker), "2");
        // The three runs so far and the two without success make five.
        EXPECT_EQ(runs(), run + run + run + run + run);
        // The log holds only the second of the two calls, whose output was empty, so nothing
        // follows the colon.
        EXPECT_EQ(logMessages().filter(QStringLiteral("configure v3:")), QStringList{QStringLiteral("configure v3: ")});
    }
    qunsetenv("TEST_OUTPUT");
}

TEST_F(Upgrade, TheRealConfigureScriptMakesTheLauncherWriteTheMarker)
{
    copyBuiltPayload();
    useEngine(WineEngine::rosetta);
    const QString record = root() + QStringLiteral("/wine.record");
    QFile::remove(record);
    qputenv("FAKEWINE_RECORD", QFile::encodeName(record));
    // The same fake stands in under both names. QFile::copy makes no folders and refuses an
    // existing target, so the bin folder is made first and must not hold these files yet.
    for (const char* name : {"wine", "wineserver"}) {
        const QString target = Paths::wineBin() + QLatin1Char('/') + QLatin1String(name);
        QDir().mkpath(Paths::wineBin());
        ASSERT_TRUE(QFile::copy(payloadtest::stubsDir() + QStringLiteral("/fake-wine"), target));
    }
    kit::writeFile(Paths::prefix() + QStringLiteral("/system.reg"), "WINE REGISTRY Version 2\n");
    QDir().mkpath(Paths::prefix() + QStringLiteral("/drive_c/windows/temp"));

    Engine& engine = Engine::shared();
    await(engine.upgradePrefixIfNeeded());
    EXPECT_EQ(kit::readFile(Paths::prefix() + QStringLiteral("/.mtgo-config-version")), "3");
    EXPECT_EQ(upgradeLines(), QStringList{QStringLiteral("configure v3: settings applied")});
    const QByteArray wineRuns = kit::readFile(record);
    EXPECT_TRUE(wineRuns.contains("wine [reg] [import]")) << wineRuns.constData();

    await(engine.upgradePrefixIfNeeded());
    // The record was not cleared, so a single further Wine call would make it differ.
    EXPECT_EQ(kit::readFile(record), wineRuns);   // nothing ran the second time
    // Here the log is kept between the two calls, so one line means the second call logged
    // nothing.
    EXPECT_EQ(upgradeLines().size(), 1);
    qunsetenv("FAKEWINE_RECORD");
}
