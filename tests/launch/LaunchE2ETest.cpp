// The real launcher, from a copy of the bundle, playing against the fake
// Wine runtime in a PID namespace of its own: one Play on each engine
// records the launch's Wine runs in order with the right environment; a
// second Play and a Stop while the launch runs (the player's clicks through
// the CORVELLE_USER_ACTIONS stand-in); a settings file that cannot be
// written.

#include "tests/kit/BundleCopy.h"
#include "tests/kit/FakeInstall.h"
#include "tests/kit/Kit.h"
#include "tests/kit/PidNamespace.h"
#include "tests/kit/ToolStandIns.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QJsonArray>
#include <QJsonObject>
#include <QTemporaryDir>

namespace {

const QString kManifestURL = QStringLiteral("https://patch.invalid/patch/mtg/live/client/MTGO.application");

class LaunchE2E : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!kit::pidNamespaceAvailable())
            GTEST_SKIP() << "no PID namespaces here (unshare -fp --mount-proc)";
        ASSERT_TRUE(bundle.ok()) << "no launcher bundle to copy at " << kit::bundleDir().toStdString();
        bundle.setInfo(QStringLiteral("MTGOManifestURL"), kManifestURL);
        env = kit::launcherEnv(dir.path(), tools.path());
        QDir().mkpath(path(QStringLiteral("tmp")));
        env.insert(QStringLiteral("TMPDIR"), path(QStringLiteral("tmp")));
        env.insert(QStringLiteral("EXE"), bundle.executable());
        env.insert(QStringLiteral("LOG"), support() + QStringLiteral("/logs/launcher.log"));
        env.insert(QStringLiteral("PHASE"), support() + QStringLiteral("/game-phase"));
        env.insert(QStringLiteral("ACTIONS"), path(QStringLiteral("actions")));
        env.insert(QStringLiteral("RELEASE"), path(QStringLiteral("release")));
        env.insert(QStringLiteral("CORVELLE_USER_ACTIONS"), path(QStringLiteral("actions")));
        kit::writeFile(path(QStringLiteral("actions")), "");
        // The player lets the confirmation tool answer ClickOnce.
        kit::writeFile(path(QStringLiteral("config/com.corvelle.launcher.conf")), "[General]\nautoConfirmInstall=true\n");
    }

    QString path(const QString& sub) const { return dir.path() + QLatin1Char('/') + sub; }
    QString support() const { return path(QStringLiteral("support")); }
    QStringList logMessages() const { return kit::launcherLogMessages(support()); }

    // The runtime's wine calls in the order the launcher started them. The
    // game start is not waited for, so the next program may write its
    // record line first; but process ids in the namespace count up from 1
    // in the order of the starts.
    QList<kit::FakeWineCall> wineCalls() const
    {
        QList<kit::FakeWineCall> out;
        for (const kit::FakeWineCall& call : runtime->calls()) {
            if (call.program == QLatin1String("wine"))
                out << call;
        }
        std::stable_sort(out.begin(), out.end(), [](const kit::FakeWineCall& a, const kit::FakeWineCall& b) { return a.pid < b.pid; });
        return out;
    }
    static QString describe(const kit::FakeWineCall& call)
    {
        QStringList words = call.args;
        words[0] = words[0].section(QLatin1Char('\\'), -1);
        return words.join(QLatin1Char(' '));
    }
    QStringList described() const
    {
        QStringList out;
        for (const kit::FakeWineCall& call : wineCalls())
            out << describe(call);
        return out;
    }

    // Runs the launcher with --play in the namespace, then the script.
    kit::RunResult play(const QString& script)
    {
        return kit::runInPidNamespace(kit::launcherScriptHelpers() + QStringLiteral("\"$EXE\" --play & app=$!\n") + script, env, 120000);
    }

    // Plays while the fake Wine holds the launch in the confirmation tool's
    // compile; there the player clicks the action, and once the log shows
    // the launcher's answer the compile ends; then the rest of the script.
    kit::RunResult clickWhileLaunching(const QString& action, const QString& answer, const QString& rest)
    {
        runtime = kit::installPlayable(support(), false);
        runtime->setScript({{QStringLiteral("rules"),
                             QJsonArray{QJsonObject{{QStringLiteral("contains"), QStringLiteral("AutoInstall.cs")},
                                                    {QStringLiteral("waitFor"), path(QStringLiteral("release"))}}}}});
        env.insert(QStringLiteral("RECORD"), runtime->recordPath());
        return play(QStringLiteral("wait_for \"$RECORD\" AutoInstall.cs\n"
                                   "echo %1 >>\"$ACTIONS\"\n"
                                   "wait_for \"$LOG\" %2\n"
                                   "touch \"$RELEASE\"\n")
                        .arg(action, kit::shellQuote(answer)) +
                    rest);
    }

    QTemporaryDir dir;
    kit::BundleCopy bundle;
    kit::ToolStandIns tools;
    QProcessEnvironment env;
    std::optional<kit::FakeRuntime> runtime;
};

} // namespace

TEST_F(LaunchE2E, OnePlayOnEachEngine)
{
    const struct {
        const char* host;
        bool arm64;
        const char* framework;
    } cases[] = {{"x86_64", false, "Framework64"}, {"arm64", true, "FrameworkArm64"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        QDir(support()).removeRecursively();
        runtime = kit::installPlayable(support(), c.arm64, false);
        env.insert(QStringLiteral("CORVELLE_HOST_ARCH"), QLatin1String(c.host));
        const kit::RunResult r = play(QStringLiteral("wait_for \"$LOG\" 'MTGO is running' && quit_launcher\n"));
        ASSERT_TRUE(r.out.contains("launcher exit 0")) << r.out.constData() << r.err.constData();

        const QList<kit::FakeWineCall> calls = wineCalls();
        const QStringList seen = described();
        ASSERT_EQ(seen.size(), 5) << seen.join('\n').toStdString();
        // The prefix's base configuration, the confirmation tool's build,
        // the settings, the ClickOnce start, the confirmation tool.
        EXPECT_TRUE(seen[0].startsWith(QStringLiteral("reg import C:\\windows\\temp\\corvelle-base."))) << seen[0].toStdString();
        EXPECT_EQ(calls[1].args.value(0),
                  QStringLiteral("C:\\windows\\Microsoft.NET\\%1\\v4.0.30319\\csc.exe").arg(QLatin1String(c.framework)));
        EXPECT_EQ(seen[1], QStringLiteral("csc.exe /nologo /out:C:\\mtgo-tools\\AutoInstall.exe C:\\mtgo-tools\\AutoInstall.cs"));
        EXPECT_EQ(seen[2], QStringLiteral("regedit /S C:\\mtgo-tools\\settings.reg"));
        EXPECT_EQ(seen[3], QStringLiteral("rundll32.exe dfshim.dll,ShOpenVerbApplication ") + kManifestURL);
        EXPECT_EQ(seen[4], QStringLiteral("AutoInstall.exe 900"));

        const kit::FakeWineCall& start = calls[3];
        EXPECT_EQ(start.env.contains(QStringLiteral("LD_PRELOAD")), !c.arm64);
        EXPECT_EQ(start.env.contains(QStringLiteral("MTGO_DOCK_NAME")), !c.arm64);
        if (!c.arm64) {
            EXPECT_EQ(start.env.value(QStringLiteral("LD_PRELOAD")), bundle.path() + QStringLiteral("/Contents/Resources/libpennant.so"));
            EXPECT_EQ(start.env.value(QStringLiteral("MTGO_DOCK_NAME")), QStringLiteral("Magic: The Gathering Online"));
        }
        EXPECT_EQ(start.env.value(QStringLiteral("WINEPREFIX")),
                  support() + (c.arm64 ? QStringLiteral("/prefix-arm64") : QStringLiteral("/prefix")));
        // Only the game start carries them.
        for (const kit::FakeWineCall& call : calls) {
            if (&call != &calls[3]) {
                EXPECT_FALSE(call.env.contains(QStringLiteral("MTGO_DOCK_NAME"))) << describe(call).toStdString();
            }
        }

        // The launcher waited for the tool and logged what it said.
        const QStringList log = logMessages();
        EXPECT_TRUE(log.contains(QStringLiteral("configure v3: settings applied")));
        EXPECT_EQ(log.filter(QStringLiteral("phase → ")), (QStringList{QStringLiteral("phase → ready"), QStringLiteral("phase → launching")}));
        EXPECT_GT(log.indexOf(QStringLiteral("MTGO is running")), log.indexOf(QStringLiteral("phase → launching")));
        EXPECT_EQ(kit::readFile(support() + QStringLiteral("/game-phase")), "launching");
    }
}

TEST_F(LaunchE2E, ASecondPlayWhileLaunchingStartsNothing)
{
    const kit::RunResult r = clickWhileLaunching(QStringLiteral("play"), QStringLiteral("this Play starts nothing"),
                                                 QStringLiteral("wait_for \"$LOG\" 'MTGO is running' && quit_launcher\n"));
    ASSERT_TRUE(r.out.contains("launcher exit 0")) << r.out.constData() << r.err.constData();
    const QStringList seen = described();
    EXPECT_EQ(seen.count(QStringLiteral("rundll32.exe dfshim.dll,ShOpenVerbApplication ") + kManifestURL), 1) << seen.join('\n').toStdString();
    EXPECT_EQ(seen.count(QStringLiteral("AutoInstall.exe 900")), 1);
    const QStringList log = logMessages();
    EXPECT_TRUE(log.contains(QStringLiteral("user actions: play")));
    EXPECT_TRUE(log.contains(QStringLiteral("launch: a launch is already under way; this Play starts nothing")));
    EXPECT_EQ(log.filter(QStringLiteral("phase → ")), (QStringList{QStringLiteral("phase → ready"), QStringLiteral("phase → launching")}));
}

TEST_F(LaunchE2E, StopDuringTheLaunchPreventsTheGameStart)
{
    const kit::RunResult r = clickWhileLaunching(QStringLiteral("stop"), QStringLiteral("stop: the launch under way ends before the game start"),
                                                 QStringLiteral("wait_for \"$LOG\" 'launch: stopped before the game start'\n"
                                                                "wait_for \"$PHASE\" ready && quit_launcher\n"));
    ASSERT_TRUE(r.out.contains("launcher exit 0")) << r.out.constData() << r.err.constData();
    EXPECT_EQ(described(), QStringList{QStringLiteral("csc.exe /nologo /out:C:\\mtgo-tools\\AutoInstall.exe C:\\mtgo-tools\\AutoInstall.cs")});
    EXPECT_EQ(kit::readFile(support() + QStringLiteral("/game-phase")), "ready");
    const QStringList log = logMessages();
    EXPECT_EQ(log.filter(QStringLiteral("phase → ")), (QStringList{QStringLiteral("phase → ready"), QStringLiteral("phase → launching"),
                                                                  QStringLiteral("phase → ready")}));
}

TEST_F(LaunchE2E, SettingsThatCannotBeWrittenStopTheLaunch)
{
    runtime = kit::installPlayable(support(), false);
    QDir().mkpath(support() + QStringLiteral("/prefix/drive_c/mtgo-tools/settings.reg"));
    const kit::RunResult r = play(QStringLiteral("wait_for \"$PHASE\" failed && quit_launcher\n"));
    ASSERT_TRUE(r.out.contains("launcher exit 0")) << r.out.constData() << r.err.constData();
    const QStringList seen = described();
    EXPECT_FALSE(std::any_of(seen.begin(), seen.end(), [](const QString& c) { return c.startsWith(QStringLiteral("rundll32.exe")); }))
        << seen.join('\n').toStdString();
    EXPECT_FALSE(seen.contains(QStringLiteral("regedit /S C:\\mtgo-tools\\settings.reg")));
}
