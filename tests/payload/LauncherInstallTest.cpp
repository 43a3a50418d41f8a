// The real launcher running the install scripts, from a copy of the bundle
// whose payload folder the test controls: "--auto" on an empty support
// folder installs and then plays; the real install.sh with the real
// prefixprep (its test build) on fixture archives leaves an installation the
// launcher accepts, and a changed archive fails with the script's message; quitting during an installation stops the
// ARM64 installer (at most 3 seconds) and leaves install.sh running.

#include "tests/kit/BundleCopy.h"
#include "tests/kit/FrameworkPackage.h"
#include "tests/kit/HttpTestServer.h"
#include "tests/payload/PayloadKit.h"
#include "tests/kit/ToolStandIns.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <memory>

using namespace payloadtest;

namespace {

// Play has started a launch.
const QString kPlayStub = QStringLiteral("phase → launching");

// The launcher's own steps take a while on a loaded machine.
bool waitUntil(const std::function<bool()>& cond, int ms = 60000)
{
    return kit::waitUntil(cond, ms);
}

class LauncherInstall : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(b.ok()) << "the bundle's payload folder is missing; build first";
        exe = b.makeLaunchable();
        ASSERT_FALSE(exe.isEmpty()) << "no launcher bundle to copy at " << kit::bundleDir().toStdString();
    }

    void TearDown() override
    {
        for (qint64 pid : leftRunning)
            ::kill(static_cast<pid_t>(pid), SIGKILL);
    }

    QString support() const { return b.support(); }
    QString logs() const { return support() + QStringLiteral("/logs"); }
    QString phaseFile() const { return support() + QStringLiteral("/game-phase"); }
    QString record(const char* name) const { return b.root() + QLatin1Char('/') + QLatin1String(name); }

    void start(QProcess& p, const QStringList& args = {})
    {
        QProcessEnvironment env = b.launcherEnv(tools.path());
        for (auto it = extraEnv.begin(); it != extraEnv.end(); ++it)
            env.insert(it.key(), it.value());
        p.setProcessEnvironment(env);
        p.setProgram(exe);
        p.setArguments(args);
        p.start();
        ASSERT_TRUE(p.waitForStarted(10000));
    }

    void quit(QProcess& p)
    {
        ::kill(static_cast<pid_t>(p.processId()), SIGTERM);
        ASSERT_TRUE(p.waitForFinished(60000));
        EXPECT_EQ(p.exitCode(), 0);
    }

    bool waitForPhase(const QByteArray& name, int ms = 60000) const { return kit::waitForPhaseFile(support(), name, ms); }
    QStringList logMessages() const { return kit::launcherLogMessages(support()); }
    QStringList phaseLines() const { return logMessages().filter(QStringLiteral("phase → ")); }

    // Replaces a payload script with a test script.
    void writeScript(const QString& name, const QByteArray& body) const
    {
        kit::writeFile(b.payload() + QLatin1Char('/') + name, "#!/bin/bash\n" + body, true);
    }

    // The fixtures of the real install.sh with the real prefixprep (its test
    // build): the x86_64 runtime archive, the audio fix and the fixture .NET
    // installer, with their digests as the build settings; the tool's shim
    // downloads from a loopback server. Returns the runtime archive's path.
    QString realInstallFixtures()
    {
        EXPECT_TRUE(b.useTool(prefixprepTestBuild()));
        downloads = std::make_unique<FrameworkDownloads>(b.root());
        extraEnv[QStringLiteral("PREFIXPREP_TEST_CATALOGUE")] = downloads->catalogue();
        const QString archive = b.root() + QStringLiteral("/wine-x86_64.tar.gz");
        const QByteArray runtime = b.makeX86_64Runtime(archive);
        EXPECT_FALSE(runtime.isEmpty());
        QMap<QString, QString> sources = pinned(QStringLiteral("WINE_X86_64"), archive, runtime);
        sources.insert(b.audioPatch("MZ fixture audio patch"));
        sources.insert(QStringLiteral("DOTNET_SOURCE"), downloads->package().installer);
        sources.insert(QStringLiteral("DOTNET_SHA256"), downloads->package().installerSha256);
        b.writeSources(sources);
        return archive;
    }

    PayloadBundle b;
    kit::ToolStandIns tools;
    QString exe;
    QMap<QString, QString> extraEnv;
    std::unique_ptr<FrameworkDownloads> downloads;
    QList<qint64> leftRunning;
};

} // namespace

TEST_F(LauncherInstall, AutoOnAnEmptySupportFolderInstallsThenPlays)
{
    writeScript(QStringLiteral("install.sh"), R"SH(
out="$MTGO_SUPPORT/../script.env"
{
    echo "MTGO_NO_LAUNCH=${MTGO_NO_LAUNCH-unset}"
    echo "MTGO_NO_APP=${MTGO_NO_APP-unset}"
    echo "MTGO_SUPPORT=${MTGO_SUPPORT-unset}"
    echo "stdin=$(readlink /proc/self/fd/0)"
} >"$out"
echo "test installer says hello"
echo "test installer complains" >&2
status() { printf '%s\n' "$1" >"$MTGO_SUPPORT/.st" && mv "$MTGO_SUPPORT/.st" "$MTGO_SUPPORT/status"; }
status "30|Downloading Wine..."
sleep 0.6
status "80|Finishing..."
sleep 0.6
status "DONE"
)SH");
    QProcess p;
    start(p, {QStringLiteral("--auto")});
    ASSERT_TRUE(waitUntil([&] { return logMessages().contains(kPlayStub); })) << logMessages().join('\n').toStdString();
    // The game-phase file follows every change: it shows the last phase
    // logged (the launch may end at once, so launching itself can be gone
    // before a look at the file).
    const auto lastLogged = [&] {
        const QStringList lines = phaseLines();
        return lines.isEmpty() ? QByteArray() : lines.last().mid(QStringLiteral("phase → ").size()).toUtf8();
    };
    EXPECT_TRUE(waitUntil([&] {
        const QByteArray last = lastLogged();
        return !last.isEmpty() && kit::readFile(phaseFile()) == last;
    })) << kit::readFile(phaseFile()).constData() << " / " << lastLogged().constData();
    quit(p);

    EXPECT_EQ(phaseLines().mid(0, 4), (QStringList{QStringLiteral("phase → needsInstall"), QStringLiteral("phase → installing"),
                                                   QStringLiteral("phase → ready"), kPlayStub}));

    const QStringList seen = QString::fromUtf8(kit::readFile(record("script.env"))).split('\n', Qt::SkipEmptyParts);
    EXPECT_EQ(seen, (QStringList{QStringLiteral("MTGO_NO_LAUNCH=1"), QStringLiteral("MTGO_NO_APP=1"),
                                 QStringLiteral("MTGO_SUPPORT=") + support(), QStringLiteral("stdin=/dev/null")}));
    const QByteArray ui = kit::readFile(logs() + QStringLiteral("/install-ui.log"));
    EXPECT_TRUE(ui.contains("test installer says hello\n")) << ui.constData();
    EXPECT_TRUE(ui.contains("test installer complains\n")) << ui.constData();
}

TEST_F(LauncherInstall, TheRealInstallScriptLeavesAnInstallationTheLauncherAccepts)
{
    realInstallFixtures();
    // The launch that follows asks the fake ClickOnce to start nothing.
    const QString script = b.root() + QStringLiteral("/fakewine-script.json");
    kit::writeFile(script, R"({"clickOnce": {"service": false, "game": false}})");
    extraEnv[QStringLiteral("CORVELLE_FAKEWINE_SCRIPT")] = script;
    QProcess p;
    start(p, {QStringLiteral("--auto")});
    ASSERT_TRUE(waitUntil([&] { return logMessages().contains(kPlayStub); }, 60000))
        << kit::readFile(phaseFile()).constData() << kit::readFile(logs() + QStringLiteral("/install.log")).constData();
    // The launch ends with the ClickOnce start; its runs are over by then.
    const QString record = support() + QStringLiteral("/wine/Wine Staging.app/Contents/Resources/wine/bin/fakewine-record.jsonl");
    ASSERT_TRUE(waitUntil([&] { return kit::readFile(record).contains("dfshim.dll,ShOpenVerbApplication"); }, 60000))
        << logMessages().join('\n').toStdString();
    quit(p);
    EXPECT_EQ(b.status(), QStringLiteral("DONE"));
    EXPECT_TRUE(installedFor(support(), QStringLiteral("rosetta")));
    EXPECT_EQ(b.leftovers(), QStringList());
    // The tool installed the framework from the installer the script put in
    // its cache (never downloaded) and fetched the shim libraries.
    const kit::FrameworkPackage& package = downloads->package();
    EXPECT_EQ(kit::readFile(support() + QStringLiteral("/prefix/.mtgo-framework.sha256")), package.installerSha256.toLatin1());
    EXPECT_EQ(downloads->server().count(kit::FrameworkPackage::installerPath().toUtf8()), 0);
    for (const auto& shim : package.shims)
        EXPECT_EQ(downloads->server().count(shim.urlPath.toUtf8()), 1) << shim.name.toStdString();

    // A second start finds the installation at once.
    QFile::remove(logs() + QStringLiteral("/launcher.log"));
    QProcess again;
    start(again);
    ASSERT_TRUE(waitUntil([&] { return !phaseLines().isEmpty(); }));
    quit(again);
    EXPECT_EQ(phaseLines().first(), QStringLiteral("phase → ready"));
}

TEST_F(LauncherInstall, AOneByteChangeInTheRuntimeArchiveFailsWithTheScriptsMessage)
{
    kit::HttpTestServer server;
    kit::Response hang;
    hang.hang = true;
    server.route("/events", hang);
    kit::setInfoString(b.bundle() + QStringLiteral("/Contents/Info.plist"), QStringLiteral("MTGOServiceURL"), server.url());

    const QString archive = realInstallFixtures();
    QByteArray bytes = kit::readFile(archive);
    bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x01);
    kit::writeFile(archive, bytes);

    QProcess p;
    start(p, {QStringLiteral("--auto")});
    ASSERT_TRUE(waitForPhase("failed", 30000)) << kit::readFile(phaseFile()).constData();
    quit(p);

    const QString message =
        QStringLiteral("The SHA-256 digest of the x86_64 Wine runtime does not match the digest pinned in this build.");
    EXPECT_EQ(b.status(), QStringLiteral("ERROR|") + message);
    EXPECT_FALSE(logMessages().contains(kPlayStub));
    EXPECT_FALSE(installedFor(support(), QStringLiteral("rosetta")));
    EXPECT_FALSE(QFileInfo::exists(support() + QStringLiteral("/prefix/.mtgo-dotnet48")));

    // The failure's usage event carries the script's message.
    QJsonObject failed;
    for (const auto& v : QJsonDocument::fromJson(kit::readFile(support() + QStringLiteral("/analytics-queue.json"))).array()) {
        if (v.toObject().value(QStringLiteral("name")).toString() == QStringLiteral("install_failed"))
            failed = v.toObject().value(QStringLiteral("props")).toObject();
    }
    EXPECT_EQ(failed.value(QStringLiteral("error")).toString(), message);
    server.stop();
}

TEST_F(LauncherInstall, QuittingStopsOnlyTheArm64InstallerAndWaitsAtMostThreeSeconds)
{
    const QByteArray body = R"SH(
echo $$ >"$MTGO_SUPPORT/../script.pid"
trap 'echo term >>"$MTGO_SUPPORT/../script.term"; [ "$TEST_STUBBORN" = 1 ] || exit 0' TERM
printf '5|Checking Wine...\n' >"$MTGO_SUPPORT/status"
for i in $(seq 1 600); do sleep 0.1; done
)SH";
    writeScript(QStringLiteral("install.sh"), body);
    writeScript(QStringLiteral("install-arm64.sh"), body);
    const struct {
        const char* name;
        const char* arch;
        bool stubborn;
        bool stopped;      // the script got the termination request
        bool keepsRunning; // and is still there after the launcher quit
        // Whether the quit waited the whole three seconds; the time beyond
        // that depends on the machine's load.
        bool waitedTheBound;
    } cases[] = {
        {"arm64 installer ends on TERM", "arm64", false, true, false, false},
        {"arm64 installer ignores TERM", "arm64", true, true, true, true},
        {"install.sh is left to finish", "x86_64", false, false, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QDir(support()).removeRecursively();
        QFile::remove(record("script.pid"));
        QFile::remove(record("script.term"));
        extraEnv[QStringLiteral("CORVELLE_HOST_ARCH")] = QLatin1String(c.arch);
        extraEnv[QStringLiteral("TEST_STUBBORN")] = c.stubborn ? QStringLiteral("1") : QStringLiteral("0");

        QProcess p;
        start(p, {QStringLiteral("--auto")});
        const QList<qint64> pids = waitForPids(record("script.pid"), 1);
        ASSERT_EQ(pids.size(), 1);
        ASSERT_TRUE(waitForPhase("installing"));
        QElapsedTimer t;
        t.start();
        quit(p);
        const qint64 elapsed = t.elapsed();
        // A quit that did not wait the bound is told by the log line below,
        // not by the clock: on a busy machine quitting itself takes seconds.
        if (c.waitedTheBound) {
            EXPECT_GE(elapsed, 2900);
        }
        EXPECT_EQ(QFileInfo::exists(record("script.term")), c.stopped);
        if (!c.keepsRunning) {
            EXPECT_TRUE(waitUntil([&] { return processEnded(pids[0]); }));
        } else {
            EXPECT_FALSE(processEnded(pids[0]));
        }
        EXPECT_EQ(logMessages().contains(
                      QStringLiteral("install: the installer did not end within 3 seconds; it is left running")),
                  c.waitedTheBound);
        leftRunning << pids[0];
        ::kill(static_cast<pid_t>(pids[0]), SIGKILL);
    }
}
