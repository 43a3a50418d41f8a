// The real launcher following games of the fake Wine runtime, each run in a
// PID namespace of its own and on a clock that runs faster than real time
// (CORVELLE_TIME_SCALE): a session from launching through running back to
// ready, the GPU fallback, a freeze restart, a ClickOnce start that stays
// stuck, a game adopted at start-up, Restart and Stop from the launcher
// window, the play time a killed launcher leaves behind, and a session
// whose X server stops for a while.

#include "tests/kit/BundleCopy.h"
#include "tests/kit/FakeInstall.h"
#include "tests/kit/HttpTestServer.h"
#include "tests/kit/Kit.h"
#include "tests/kit/PidNamespace.h"
#include "tests/kit/Printers.h"
#include "tests/kit/ToolStandIns.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSettings>
#include <QTemporaryDir>

namespace {

const QString kManifestURL = QStringLiteral("https://patch.invalid/patch/mtg/live/client/MTGO.application");
const QString kGamePath = QStringLiteral("C:\\users\\me\\AppData\\Local\\Apps\\2.0\\X\\mtgo..tion_1\\MTGO.exe");

// Bash helpers for the script run in the namespace, beside the kit's
// (wait_for, quit_launcher): waiting (bounded by the kit's safety net) for a
// count of lines holding a text, for the stored play time.
const QString kWaits = QStringLiteral(R"SH(
wait_count() {
    local until=$((SECONDS + %1))
    while [ $SECONDS -lt $until ]; do [ "$(grep -cF -- "$2" "$1" 2>/dev/null)" -ge "$3" ] && return 0; sleep 0.05; done
    echo "timed out waiting for $3 times '$2' in $1"; return 1
}
stored_play() { awk -F= '/^playSeconds=/ { print $2 }' "$CONF"; }
wait_play() {
    local until=$((SECONDS + %1))
    while [ $SECONDS -lt $until ]; do
        awk -F= -v n="$1" '/^playSeconds=/ { found = ($2 + 0 >= n) } END { exit !found }' "$CONF" 2>/dev/null && return 0
        sleep 0.05
    done
    echo "timed out waiting for $1 s of stored play time"; return 1
}
)SH").arg(kit::safetyNetMs / 1000);

class MonitorE2E : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!kit::pidNamespaceAvailable())
            GTEST_SKIP() << "no PID namespaces here (unshare -fp --mount-proc)";
        ASSERT_TRUE(bundle.ok()) << "no launcher bundle to copy at " << kit::bundleDir().toStdString();
        bundle.setInfo(QStringLiteral("MTGOManifestURL"), kManifestURL);
        // Usage events stay queued: the service refuses them for now.
        kit::Response refused;
        refused.status = 503;
        server.route("/events", refused);
        bundle.setInfo(QStringLiteral("MTGOServiceURL"), server.url());
        tools.add(QStringLiteral("systemd-inhibit"));
        env = kit::launcherEnv(dir.path(), tools.path());
        QDir().mkpath(path(QStringLiteral("tmp")));
        env.insert(QStringLiteral("TMPDIR"), path(QStringLiteral("tmp")));
        env.insert(QStringLiteral("EXE"), bundle.executable());
        env.insert(QStringLiteral("LOG"), support() + QStringLiteral("/logs/launcher.log"));
        env.insert(QStringLiteral("PHASE"), support() + QStringLiteral("/game-phase"));
        env.insert(QStringLiteral("CONF"), settingsFile());
        env.insert(QStringLiteral("HEALTH"), support() + QStringLiteral("/prefix/drive_c/mtgo-tools/health.txt"));
        env.insert(QStringLiteral("ACTIONS"), path(QStringLiteral("actions")));
        env.insert(QStringLiteral("CORVELLE_USER_ACTIONS"), path(QStringLiteral("actions")));
        env.insert(QStringLiteral("CORVELLE_TIME_SCALE"), QStringLiteral("20"));
        kit::writeFile(path(QStringLiteral("actions")), "");
        runtime = kit::installPlayable(support(), false);
        settings("autoConfirmInstall=true\n");
    }
    void TearDown() override { server.stop(); }

    QString path(const QString& sub) const { return dir.path() + QLatin1Char('/') + sub; }
    QString support() const { return path(QStringLiteral("support")); }
    QString settingsFile() const { return path(QStringLiteral("config/com.corvelle.launcher.conf")); }
    void settings(const QByteArray& lines) { kit::writeFile(settingsFile(), "[General]\n" + lines); }
    QStringList logMessages() const { return kit::launcherLogMessages(support()); }
    QStringList phases() const { return logMessages().filter(QRegularExpression(QStringLiteral("^phase → "))); }

    // Runs the script in the namespace (the launcher is started by it).
    kit::RunResult run(const QString& script) { return kit::runInPidNamespace(kit::launcherScriptHelpers() + kWaits + script, env, kit::safetyNetMs); }
    kit::RunResult play(const QString& script) { return run(QStringLiteral("\"$EXE\" --play & app=$!\n") + script); }

    // The usage events the launcher queued, in order.
    QList<QJsonObject> events(const QString& name) const
    {
        QList<QJsonObject> out;
        const QJsonArray queue = QJsonDocument::fromJson(kit::readFile(support() + QStringLiteral("/analytics-queue.json"))).array();
        for (const QJsonValue& v : queue) {
            if (v.toObject().value(QStringLiteral("name")).toString() == name)
                out << v.toObject().value(QStringLiteral("props")).toObject();
        }
        return out;
    }
    // The wine calls: the first argument's last path piece, then the rest.
    QStringList wineCalls() const
    {
        QStringList out;
        for (const kit::FakeWineCall& call : runtime->calls()) {
            if (call.program != QLatin1String("wine"))
                continue;
            QStringList words = call.args;
            words[0] = words[0].section(QLatin1Char('\\'), -1);
            out << words.join(QLatin1Char(' '));
        }
        return out;
    }
    int gameStarts() const { return wineCalls().filter(QStringLiteral("rundll32.exe dfshim.dll,ShOpenVerbApplication")).size(); }
    double storedPlay() const
    {
        QSettings stored(settingsFile(), QSettings::IniFormat);
        return stored.value(QStringLiteral("playSeconds")).toDouble();
    }

    QTemporaryDir dir;
    kit::BundleCopy bundle;
    kit::ToolStandIns tools;
    kit::HttpTestServer server;
    QProcessEnvironment env;
    std::optional<kit::FakeRuntime> runtime;
};

#define ASSERT_QUIT(r) ASSERT_TRUE((r).out.contains("launcher exit 0")) << (r).out.constData() << (r).err.constData() << logMessages().join('\n').toStdString()

} // namespace

TEST_F(MonitorE2E, ASessionFromLaunchingThroughRunningBackToReady)
{
    // The fake game lives 6 real seconds: 2 minutes of the launcher's time.
    runtime->setScript({{QStringLiteral("clickOnce"), QJsonObject{{QStringLiteral("gameSeconds"), 6}}}});
    const kit::RunResult r = play(QStringLiteral("wait_for \"$PHASE\" running && wait_count \"$LOG\" 'phase → ready' 2 && quit_launcher\n"));
    ASSERT_QUIT(r);
    EXPECT_EQ(phases(), (QStringList{QStringLiteral("phase → ready"), QStringLiteral("phase → launching"),
                                     QStringLiteral("phase → running"), QStringLiteral("phase → ready")}));
    const QList<QJsonObject> started = events(QStringLiteral("game_started"));
    ASSERT_EQ(started.size(), 1);
    EXPECT_TRUE(started[0].value(QStringLiteral("seconds_to_start")).isDouble());
    EXPECT_GE(started[0].value(QStringLiteral("seconds_to_start")).toDouble(-1), 0);
    const QList<QJsonObject> ended = events(QStringLiteral("game_ended"));
    ASSERT_EQ(ended.size(), 1);
    EXPECT_GE(ended[0].value(QStringLiteral("minutes")).toDouble(-1), 1);
    // The helper tools started with the game. The machine is kept awake
    // through logind, which is not there: one line says so, and nothing is
    // started for it.
    const QStringList calls = wineCalls();
    EXPECT_TRUE(calls.contains(QStringLiteral("HangWatch.exe"))) << calls.join('\n').toStdString();
    EXPECT_TRUE(calls.contains(QStringLiteral("WinPlace.exe")));
    EXPECT_EQ(logMessages().filter(QStringLiteral("keep awake: no idle-sleep hold while MTGO runs (")).size(), 1)
        << logMessages().join('\n').toStdString();
    EXPECT_EQ(tools.calls(QStringLiteral("systemd-inhibit")).size(), 0);
    EXPECT_EQ(kit::readFile(support() + QStringLiteral("/game-phase")), "ready");
}

TEST_F(MonitorE2E, AGameThatClosesRightAwayOnAGPURendererSwitchesToSoftware)
{
    settings("autoConfirmInstall=true\nrender=vulkan\nquitWithGame=true\n");
    // The game closes as soon as the launcher has seen it running (the test
    // ends it then), on the launcher's clock at the pace of the real one: a
    // session under a minute however long a busy machine makes the launcher
    // take to see the game come and go. (A faster clock, or a game that
    // ends after a fixed time, would turn a few seconds of delay into a
    // minute, or end the game before the launcher has seen it.)
    env.insert(QStringLiteral("CORVELLE_TIME_SCALE"), QStringLiteral("1"));
    const kit::RunResult r = play(QStringLiteral("wait_for \"$PHASE\" running && pkill -f 'MTGO[.]exe' && wait_for \"$LOG\" ' → software' && wait_for \"$PHASE\" ready\n"
                                                 "kill -0 \"$app\" && echo 'still running'\n"
                                                 "quit_launcher\n"));
    ASSERT_QUIT(r);
    EXPECT_TRUE(r.out.contains("still running"));
    const QStringList fallback = logMessages().filter(QRegularExpression(QStringLiteral("^game exited after [0-9]+s on vulkan → software$")));
    EXPECT_EQ(fallback.size(), 1) << logMessages().join('\n').toStdString();
    QSettings stored(settingsFile(), QSettings::IniFormat);
    EXPECT_EQ(stored.value(QStringLiteral("render")).toString(), QStringLiteral("software"));
}

TEST_F(MonitorE2E, AFrozenGameIsRestarted)
{
    env.insert(QStringLiteral("CORVELLE_TIME_SCALE"), QStringLiteral("50"));
    // HangWatch reports 300 s whenever its report is gone: while the game
    // loads that is no freeze, past 240 s it is.
    const kit::RunResult r = play(QStringLiteral(
        "wait_for \"$PHASE\" running || exit 1\n"
        "for _ in $(seq 1 1200); do grep -qF 'freeze detected' \"$LOG\" && break; [ -e \"$HEALTH\" ] || printf 'hung 300' >\"$HEALTH\"; sleep 0.05; done\n"
        "wait_count \"$LOG\" 'phase → running' 2 && quit_launcher\n"));
    ASSERT_QUIT(r);
    const QStringList log = logMessages();
    EXPECT_TRUE(log.contains(QStringLiteral("MTGO windows unresponsive for 300s while loading, not a freeze")));
    EXPECT_TRUE(log.contains(QStringLiteral("freeze detected: MTGO windows unresponsive for 300s")));
    EXPECT_EQ(phases().mid(0, 5), (QStringList{QStringLiteral("phase → ready"), QStringLiteral("phase → launching"), QStringLiteral("phase → running"),
                                               QStringLiteral("phase → launching"), QStringLiteral("phase → running")}));
    EXPECT_EQ(events(QStringLiteral("freeze_detected")).size(), 1);
    EXPECT_EQ(events(QStringLiteral("freeze_detected")).value(0).value(QStringLiteral("seconds")).toInt(), 300);
    EXPECT_EQ(events(QStringLiteral("freeze_restarted")).size(), 1);
    EXPECT_EQ(events(QStringLiteral("game_started")).size(), 2);
    EXPECT_EQ(gameStarts(), 2);
    EXPECT_EQ(wineCalls().count(QStringLiteral("HangWatch.exe")), 2);
}

TEST_F(MonitorE2E, AStuckClickOnceStartIsRestartedOnceThenGivenUp)
{
    env.insert(QStringLiteral("CORVELLE_TIME_SCALE"), QStringLiteral("50"));
    // ClickOnce's service starts and then does nothing; the game never comes.
    runtime->setScript({{QStringLiteral("clickOnce"), QJsonObject{{QStringLiteral("game"), false}}}});
    const kit::RunResult r = play(QStringLiteral("wait_for \"$PHASE\" failed && quit_launcher\n"));
    ASSERT_QUIT(r);
    const QStringList log = logMessages();
    const qsizetype restarted = log.indexOf(QStringLiteral("ClickOnce idle for 90 s, restarting it"));
    const qsizetype givenUp = log.indexOf(QStringLiteral("ClickOnce idle again after a restart, giving up"));
    ASSERT_GE(restarted, 0) << log.join('\n').toStdString();
    EXPECT_GT(givenUp, restarted);
    EXPECT_EQ(phases(), (QStringList{QStringLiteral("phase → ready"), QStringLiteral("phase → launching"), QStringLiteral("phase → failed")}));
    const QList<QJsonObject> stuck = events(QStringLiteral("clickonce_stuck"));
    ASSERT_EQ(stuck.size(), 2);
    EXPECT_EQ(stuck[0].value(QStringLiteral("restarts")).toInt(-1), 0);
    EXPECT_EQ(stuck[1].value(QStringLiteral("restarts")).toInt(-1), 1);
    EXPECT_EQ(gameStarts(), 2);
    EXPECT_EQ(events(QStringLiteral("game_start_failed")).size(), 0);
    EXPECT_EQ(kit::readFile(support() + QStringLiteral("/game-phase")), "failed");
}

TEST_F(MonitorE2E, AGameFoundAtStartUpIsFollowedWithoutFirstSightEffects)
{
    // The game's path reaches the script through its environment: the
    // script's own command line must not look like the game.
    env.insert(QStringLiteral("GAME_PATH"), kGamePath);
    // A game of this launcher's prefix.
    env.insert(QStringLiteral("GAME_PREFIX"), support() + QStringLiteral("/prefix"));
    const kit::RunResult r = run(QStringLiteral(
        "( export WINEPREFIX=\"$GAME_PREFIX\"; exec -a \"$GAME_PATH\" sleep 600 ) & game=$!\n"
        "for _ in $(seq 1 500); do grep -qaF -- \"$GAME_PATH\" /proc/$game/cmdline 2>/dev/null && break; sleep 0.01; done\n"
        "\"$EXE\" & app=$!\n"
        "wait_for \"$PHASE\" running && wait_play 60 || exit 1\n"
        "kill \"$game\"\n"
        "wait_count \"$LOG\" 'phase → ready' 2 && quit_launcher\n"));
    ASSERT_QUIT(r);
    EXPECT_EQ(phases(), (QStringList{QStringLiteral("phase → ready"), QStringLiteral("phase → running"), QStringLiteral("phase → ready")}));
    EXPECT_EQ(events(QStringLiteral("game_started")).size(), 0);
    EXPECT_EQ(events(QStringLiteral("game_ended")).size(), 1);
    EXPECT_EQ(wineCalls(), QStringList());
    EXPECT_EQ(tools.calls(QStringLiteral("systemd-inhibit")).size(), 0);
    EXPECT_EQ(logMessages().filter(QStringLiteral("keep awake: ")).size(), 0);
    EXPECT_GE(storedPlay(), 60);
}

TEST_F(MonitorE2E, RestartAndStopFromTheLauncherWindow)
{
    const kit::RunResult r = play(QStringLiteral("wait_for \"$PHASE\" running || exit 1\n"
                                                 "echo restart >>\"$ACTIONS\"\n"
                                                 "wait_count \"$LOG\" 'phase → running' 2 || exit 1\n"
                                                 "echo stop >>\"$ACTIONS\"\n"
                                                 "wait_count \"$LOG\" 'phase → ready' 3 && quit_launcher\n"));
    ASSERT_QUIT(r);
    EXPECT_EQ(phases(), (QStringList{QStringLiteral("phase → ready"), QStringLiteral("phase → launching"), QStringLiteral("phase → running"),
                                     QStringLiteral("phase → ready"), QStringLiteral("phase → launching"), QStringLiteral("phase → running"),
                                     QStringLiteral("phase → ready")}));
    EXPECT_EQ(gameStarts(), 2);
    EXPECT_EQ(events(QStringLiteral("game_started")).size(), 2);
    EXPECT_EQ(events(QStringLiteral("game_ended")).size(), 2);
    EXPECT_FALSE(logMessages().contains(QStringLiteral("stop: the game start ends")));
}

TEST_F(MonitorE2E, PlayTimeSurvivesAKilledLauncher)
{
    const kit::RunResult r = play(QStringLiteral(
        "wait_for \"$PHASE\" running && wait_play 60 || exit 1\n"
        "kill -KILL \"$app\"; wait \"$app\"\n"
        "first=$(stored_play); echo \"stored when killed: $first\"\n"
        // The game still runs: the next launcher finds it and counts on.
        "\"$EXE\" & app=$!\n"
        "wait_count \"$LOG\" 'phase → running' 2 && wait_play $((${first%.*} + 60)) && quit_launcher\n"));
    ASSERT_QUIT(r);
    const QRegularExpressionMatch killed = QRegularExpression(QStringLiteral("stored when killed: ([0-9.]+)")).match(QString::fromUtf8(r.out));
    ASSERT_TRUE(killed.hasMatch()) << r.out.constData();
    const double first = killed.captured(1).toDouble();
    EXPECT_GE(first, 60);
    EXPECT_GE(storedPlay(), first + 60);
    EXPECT_EQ(phases().count(QStringLiteral("phase → running")), 2);
    EXPECT_EQ(events(QStringLiteral("game_started")).size(), 1);
}

TEST_F(MonitorE2E, PlayTimeGrowsWhileTheXServerIsStopped)
{
    if (!QFile::exists(QStringLiteral("/usr/bin/Xvfb")))
        GTEST_SKIP() << "no Xvfb";
    // The window list is the X server's: the window trace and the window
    // queries ask it while the game runs.
    env.remove(QStringLiteral("CORVELLE_WINDOWS"));
    env.insert(QStringLiteral("WORK"), dir.path());
    const QString silent = QStringLiteral("MTGO window trace: the X server did not answer in time, samples skipped until it does");
    env.insert(QStringLiteral("SILENT"), silent);
    // The lines that say the server is silent are counted from just before
    // the stop to the moment it goes on: on a busy machine the running
    // server, too, can be late now and then (each such stretch is a line of
    // its own), but one stop is one stretch, however many samples it skips.
    const kit::RunResult r = run(kit::withXvfb(QStringLiteral(
        "\"$EXE\" --play & app=$!\n"
        "wait_for \"$PHASE\" running && wait_for \"$LOG\" 'screens: ' && wait_play 30 || exit 1\n"
        "silent_before=$(grep -cF -- \"$SILENT\" \"$LOG\")\n"
        "kill -STOP $xvfb; stopped=$SECONDS\n"
        "first=$(stored_play)\n"
        "wait_play $((${first%.*} + 60)) || { kill -CONT $xvfb; exit 1; }\n"
        "echo 'grew while stopped'\n"
        "while [ $((SECONDS - stopped)) -lt 10 ]; do sleep 0.2; done\n"
        "first=$(stored_play)\n"
        "wait_play $((${first%.*} + 60)) || { kill -CONT $xvfb; exit 1; }\n"
        "echo 'still growing after 10 s'\n"
        "echo \"silent lines while stopped: $(($(grep -cF -- \"$SILENT\" \"$LOG\") - silent_before))\"\n"
        "kill -CONT $xvfb\n"
        "first=$(stored_play)\n"
        "wait_play $((${first%.*} + 60)) && quit_launcher && status=0\n")));
    ASSERT_QUIT(r);
    EXPECT_TRUE(r.out.contains("grew while stopped")) << r.out.constData();
    EXPECT_TRUE(r.out.contains("still growing after 10 s")) << r.out.constData();
    EXPECT_TRUE(r.out.contains("xvfb ended")) << r.out.constData();
    const QStringList log = logMessages();
    // One line for the stopped stretch, none when the server had fallen
    // silent just before the stop and had not answered since.
    const QRegularExpressionMatch whileStopped =
        QRegularExpression(QStringLiteral("silent lines while stopped: (-?[0-9]+)")).match(QString::fromUtf8(r.out));
    ASSERT_TRUE(whileStopped.hasMatch()) << r.out.constData();
    EXPECT_LE(whileStopped.captured(1).toInt(), 1) << log.join('\n').toStdString();
    EXPECT_GE(log.count(silent), 1) << log.join('\n').toStdString();
    EXPECT_FALSE(log.filter(QStringLiteral("MTGO window trace stopped")).size() > 0) << log.join('\n').toStdString();
    EXPECT_EQ(phases().count(QStringLiteral("phase → running")), 1);
}
