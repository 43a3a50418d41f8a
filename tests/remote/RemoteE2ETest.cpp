// Remote Play end to end: the launcher from a copied bundle that ships the
// helper stand-in as remote/quorrin, on a machine counted as Apple silicon,
// with the switch on and kept on and a loopback https ticket service. The
// stand-in proves only the launcher's side of the contract.

#include "tests/kit/BundleCopy.h"
#include "tests/kit/HttpTestServer.h"
#include "tests/kit/Coro.h"
#include "tests/kit/Kit.h"
#include "tests/kit/PidNamespace.h"
#include "tests/kit/PrivateSystemBus.h"
#include "tests/kit/TestCA.h"
#include "tests/kit/ToolStandIns.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <sys/stat.h>

namespace {

class RemoteE2E : public ::testing::Test {
protected:
    // The sandbox sessions' keepers end before the test's folder goes.
    void TearDown() override { EXPECT_TRUE(kit::waitForSandboxSessions(dir.path() + QStringLiteral("/runtime"))); }

    void SetUp() override
    {
        ASSERT_TRUE(bundle.ok());
        ASSERT_TRUE(bundle.addRemoteHelper());
        ASSERT_TRUE(ca.ok());
        bundle.setInfo(QStringLiteral("MTGOServiceURL"), service.url(QStringLiteral("/api")));
        bundle.setInfo(QStringLiteral("MTGORemoteHost"), QStringLiteral("remote.example.test"));
        service.route("/api/remote-ticket", kit::Response{200, R"({"ticket":"T-e2e","email":"player@example.org"})"});
        service.route("/api/events", kit::Response{200, "{}"});
        kit::launcherEnv(dir.path(), tools.path());
        QDir().mkpath(path(QStringLiteral("helper")));
        kit::writeFile(path(QStringLiteral("helper/access")), "granted");
        kit::writeFile(path(QStringLiteral("helper/helper.script")),
                       "out [1] to standard output\n"
                       "rawerr [2] to standard error\\n\n"
                       "out [3] enter this Mac's number there: 123456\n"
                       "flag on\n"
                       "report It froze\\nafter the update\n");
        service.route("/api/support", kit::Response{200, "{}"});
        kit::writeFile(path(QStringLiteral("config/com.corvelle.launcher.conf")),
                       "[General]\nprotectedMode=true\nkeepRemoteOn=true\n");
        // logind on a system bus of the test's own; it answers while the
        // test spins its event loop (kit::spinUntil).
        ASSERT_TRUE(bus.ok());
        ASSERT_TRUE(logind.ok());
    }

    QString path(const QString& sub) const { return dir.path() + QLatin1Char('/') + sub; }
    QString support() const { return path(QStringLiteral("support")); }

    QProcessEnvironment launcherEnvironment()
    {
        QProcessEnvironment e = kit::launcherEnv(dir.path(), tools.path());
        e.insert(QStringLiteral("CORVELLE_HOST_ARCH"), QStringLiteral("arm64"));
        e.insert(QStringLiteral("CORVELLE_TEST_CA"), ca.caFile());
        e.insert(QStringLiteral("FAKEHELPER_DIR"), path(QStringLiteral("helper")));
        e.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), bus.address());
        return e;
    }

    void start(QProcess& p)
    {
        p.setProcessEnvironment(launcherEnvironment());
        p.setProgram(bundle.executable());
        p.start();
        ASSERT_TRUE(p.waitForStarted(kit::safetyNetMs));
    }

    QList<QJsonObject> calls(const QString& event) const
    {
        QList<QJsonObject> out;
        for (const QJsonObject& o : kit::readJsonLines(path(QStringLiteral("helper/helper.calls"))))
            if (o.value(QStringLiteral("event")).toString() == event)
                out << o;
        return out;
    }

    static bool alive(qint64 pid)
    {
        const QByteArray stat = kit::readFile(QStringLiteral("/proc/%1/stat").arg(pid));
        const qsizetype close = stat.lastIndexOf(')');
        return close > 0 && stat.size() > close + 2 && stat.at(close + 2) != 'Z';
    }

    QTemporaryDir dir;
    kit::BundleCopy bundle;
    kit::TestCA ca{dir.path() + QStringLiteral("/ca")};
    kit::HttpTestServer service{ca};
    kit::ToolStandIns tools;
    kit::PrivateSystemBus bus{dir.path() + QStringLiteral("/bus")};
    kit::LogindStandIn logind{bus.address()};
};

} // namespace

TEST_F(RemoteE2E, TheHelperRunsWithItsContractAndGoesWithTheLauncher)
{
    QProcess p;
    start(p);
    ASSERT_TRUE(kit::waitUntil([&] { return !calls(QStringLiteral("start")).isEmpty(); }, kit::safetyNetMs));
    const QJsonObject first = calls(QStringLiteral("start")).first();
    const QString copy = support() + QStringLiteral("/remote/quorrin");
    EXPECT_EQ(first.value(QStringLiteral("argv")).toArray(), QJsonArray{copy});
    EXPECT_EQ(first.value(QStringLiteral("cwd")).toString(), support() + QStringLiteral("/remote"));
    const QJsonObject env = first.value(QStringLiteral("env")).toObject();
    EXPECT_EQ(env.keys(), (QStringList{"IPAD_EMAIL", "IPAD_NOMUTE", "IPAD_PREFIX", "IPAD_RTC", "IPAD_SANDBOX", "IPAD_SIG",
                                       "IPAD_SUPPORT", "IPAD_TICKET_FILE"}));
    EXPECT_EQ(env.value(QStringLiteral("IPAD_SIG")).toString(), QStringLiteral("wss://remote.example.test/sig"));
    EXPECT_EQ(env.value(QStringLiteral("IPAD_EMAIL")).toString(), QStringLiteral("player@example.org"));
    EXPECT_EQ(env.value(QStringLiteral("IPAD_TICKET_FILE")).toString(), support() + QStringLiteral("/.remote-ticket"));
    EXPECT_EQ(env.value(QStringLiteral("IPAD_SUPPORT")).toString(), support());
    EXPECT_EQ(env.value(QStringLiteral("IPAD_RTC")).toString(), QStringLiteral("1"));
    EXPECT_EQ(env.value(QStringLiteral("IPAD_NOMUTE")).toString(), QStringLiteral("1"));
    EXPECT_TRUE(env.value(QStringLiteral("IPAD_SANDBOX")).toString().endsWith(QStringLiteral("/sandbox/wine.sb")));
    EXPECT_EQ(first.value(QStringLiteral("ticket")).toString(), QStringLiteral("T-e2e"));
    EXPECT_EQ(first.value(QStringLiteral("ticketMode")).toString(), QStringLiteral("600"));

    // Both outputs in the log, in the order they were written.
    const QString remoteLog = support() + QStringLiteral("/logs/remote.log");
    ASSERT_TRUE(kit::waitUntil([&] { return kit::readFile(remoteLog).contains("123456"); }, kit::safetyNetMs));
    EXPECT_TRUE(kit::readFile(remoteLog).startsWith(
        "[1] to standard output\n[2] to standard error\n[3] enter this Mac's number there: 123456\n"));
    // The device's problem report reaches the support service, from the
    // account's address, and its file goes.
    ASSERT_TRUE(kit::waitUntil([&] { return service.count("/api/support") == 1; }, kit::safetyNetMs));
    const kit::RecordedRequest report = [&] {
        for (const kit::RecordedRequest& r : service.requests())
            if (r.path == "/api/support")
                return r;
        return kit::RecordedRequest{};
    }();
    EXPECT_TRUE(report.body.contains(R"(Remote Play (sent from the device):\nIt froze\nafter the update)")) << report.body.left(300).toStdString();
    EXPECT_TRUE(report.body.contains("player@example.org"));
    ASSERT_TRUE(kit::waitUntil([&] { return !QFileInfo::exists(support() + QStringLiteral("/remote/device-report.txt")); },
                               kit::safetyNetMs));
    // The stand-in keeps the device flag fresh: the link watch sees a device.
    ASSERT_TRUE(kit::waitUntil(
        [&] {
            if (kit::readFile(support() + QStringLiteral("/analytics-queue.json")).contains("remote_ipad_connected"))
                return true;
            for (const kit::RecordedRequest& r : service.requests())
                if (r.body.contains("remote_ipad_connected"))
                    return true;
            return false;
        },
        kit::safetyNetMs));
    // The idle-sleep hold is in place while Remote Play is on and kept on.
    ASSERT_TRUE(kit::spinUntil(
        [&] {
            return kit::launcherLogMessages(support())
                .contains(QStringLiteral("remote play: the Mac stays awake while Remote Play is on"));
        },
        kit::safetyNetMs));
    ASSERT_EQ(logind.given(), 1u);
    EXPECT_FALSE(logind.released(0));

    // Quit: SIGTERM to the helper, the ticket gone, no stop reason.
    const qint64 helper = first.value(QStringLiteral("pid")).toInteger();
    ::kill(static_cast<pid_t>(p.processId()), SIGTERM);
    ASSERT_TRUE(p.waitForFinished(kit::safetyNetMs));
    EXPECT_EQ(p.exitCode(), 0);
    ASSERT_TRUE(kit::waitUntil([&] { return !calls(QStringLiteral("signal")).isEmpty(); }, kit::safetyNetMs));
    EXPECT_EQ(calls(QStringLiteral("signal")).first().value(QStringLiteral("name")).toString(), QStringLiteral("TERM"));
    ASSERT_TRUE(kit::waitUntil([&] { return !alive(helper); }, kit::safetyNetMs));
    EXPECT_FALSE(QFileInfo::exists(support() + QStringLiteral("/.remote-ticket")));
    EXPECT_FALSE(QFileInfo::exists(support() + QStringLiteral("/remote/stop-reason")));
    EXPECT_EQ(service.count("/api/support"), 1);
}

TEST_F(RemoteE2E, ATicketAnswerThatTricklesEndsTheStartAfterFifteenSeconds)
{
    // One byte every 50 ms, 100 s in all: the time-out between bytes never
    // fires, the one for the whole request does.
    kit::Response trickle{200, R"({"ticket":"T-slow","pad":")" + QByteArray(2000, 'p') + R"("})"};
    trickle.bytesPerSecond = 1;
    service.route("/api/remote-ticket", trickle);
    QProcess p;
    start(p);
    ASSERT_TRUE(service.waitForRequests(1));
    const auto arrived = service.requests().first().arrived;
    const QString noAnswer = QStringLiteral("remote play: no ticket (no answer)");
    ASSERT_TRUE(kit::spinUntil([&] { return kit::launcherLogMessages(support()).contains(noAnswer); }, 90000));
    // 15 s from the request's start: its headers arrived a moment after
    // (more on a loaded machine), and the end is seen here a moment after
    // it came; well before the trickle would have ended.
    const auto took = std::chrono::steady_clock::now() - arrived;
    EXPECT_GT(took, std::chrono::seconds(12));
    EXPECT_LT(took, std::chrono::seconds(60));
    EXPECT_GT(service.bodyBytesSent("/api/remote-ticket"), 0);
    EXPECT_TRUE(calls(QStringLiteral("start")).isEmpty());
    ::kill(static_cast<pid_t>(p.processId()), SIGTERM);
    ASSERT_TRUE(p.waitForFinished(kit::safetyNetMs));
    EXPECT_EQ(p.exitCode(), 0);
}

TEST_F(RemoteE2E, ATicketRedirectToAnotherHostIsNotFollowed)
{
    kit::HttpTestServer other{ca};
    other.route("/api/remote-ticket", kit::Response{200, R"({"ticket":"T-other"})"});
    service.route("/api/remote-ticket",
                  kit::Response{307, {}, {{"Location", other.url(QStringLiteral("/api/remote-ticket")).toUtf8()}}});
    QProcess p;
    start(p);
    const QString refused = QStringLiteral("remote play: no ticket (redirected, not followed)");
    ASSERT_TRUE(kit::spinUntil([&] { return kit::launcherLogMessages(support()).contains(refused); },
                               kit::safetyNetMs));
    EXPECT_TRUE(other.requests().isEmpty());
    EXPECT_TRUE(calls(QStringLiteral("start")).isEmpty());
    ::kill(static_cast<pid_t>(p.processId()), SIGTERM);
    ASSERT_TRUE(p.waitForFinished(kit::safetyNetMs));
}

TEST_F(RemoteE2E, AKilledLauncherTakesTheHelperAndTheIdleSleepHoldWithIt)
{
    QProcess p;
    start(p);
    ASSERT_TRUE(kit::waitUntil([&] { return !calls(QStringLiteral("start")).isEmpty(); }, kit::safetyNetMs));
    const qint64 helper = calls(QStringLiteral("start")).first().value(QStringLiteral("pid")).toInteger();
    ASSERT_TRUE(alive(helper));
    ASSERT_TRUE(kit::spinUntil(
        [&] {
            return kit::launcherLogMessages(support())
                .contains(QStringLiteral("remote play: the Mac stays awake while Remote Play is on"));
        },
        kit::safetyNetMs));
    ASSERT_EQ(logind.given(), 1u);
    EXPECT_EQ(logind.calls().first(), QStringLiteral("idle|Corvelle|Corvelle Remote Play is on: your device can start the game|block"));
    EXPECT_FALSE(logind.released(0));

    ::kill(static_cast<pid_t>(p.processId()), SIGKILL);
    ASSERT_TRUE(p.waitForFinished(kit::safetyNetMs));
    EXPECT_TRUE(kit::waitUntil([&] { return !alive(helper); }, kit::safetyNetMs));
    // The kernel closed the launcher's descriptor: logind's lock is gone.
    EXPECT_TRUE(kit::waitUntil([&] { return logind.released(0); }, kit::safetyNetMs));
    // The helper was told by the system, not by the launcher.
    ASSERT_TRUE(kit::waitUntil([&] { return !calls(QStringLiteral("signal")).isEmpty(); }, kit::safetyNetMs));
    EXPECT_EQ(calls(QStringLiteral("signal")).first().value(QStringLiteral("name")).toString(), QStringLiteral("TERM"));
}

TEST_F(RemoteE2E, NothingTheHelperStartedOutlivesTheLauncherByMoreThanFiveSeconds)
{
    if (!kit::pidNamespaceAvailable())
        GTEST_SKIP() << "no PID namespace of our own here (unshare -fp --mount-proc)";
    // A helper deaf to SIGTERM with children in its process group and an
    // orphan in a session of its own (also deaf to SIGHUP). The launcher
    // runs in a PID namespace of the test's own, whose /proc the stand-in's
    // process ids are counted in, so the ids checked are never another's.
    kit::writeFile(path(QStringLiteral("helper/helper.script")), "ignore-term\nfork-children 2\nfork-orphan\n");
    const QString calls = path(QStringLiteral("helper/helper.calls"));
    const QString script = QStringLiteral(R"sh(
set -u
"$LAUNCHER" >/dev/null 2>&1 &
launcher=$!
n=0
for i in $(seq 1 12000); do
  n=$(grep -c '"event":"child"' "$CALLS" 2>/dev/null || true)
  [ "${n:-0}" -ge 3 ] && break
  kill -0 $launcher 2>/dev/null || break
  sleep 0.01
done
[ "${n:-0}" -ge 3 ] || { echo "no children: $n"; kill -KILL $launcher; exit 1; }
pids=$(grep -E '"event":"(start|child)"' "$CALLS" | grep -o '"pid":[0-9]*' | cut -d: -f2 | tr '\n' ' ')
echo "pids $pids"
alive() { s=$(sed 's/.*) //' /proc/$1/stat 2>/dev/null | cut -c1); [ -n "$s" ] && [ "$s" != Z ]; }
for p in $pids; do alive $p || { echo "not running: $p"; exit 1; }; done
kill -$SIG $launcher
wait $launcher
echo "launcher ended $?"
ended=$(date +%s%N)
left=x
for i in $(seq 1 6000); do
  left=""
  for p in $pids; do alive $p && left="$left $p"; done
  [ -z "$left" ] && break
  sleep 0.01
done
echo "gone after $(( ($(date +%s%N) - ended) / 1000000 )) ms"
[ -z "$left" ] || { echo "left:$left"; ps -eo pid,ppid,sid,stat,args || true; exit 1; }
)sh");
    for (const char* sig : {"TERM", "KILL"}) {
        SCOPED_TRACE(sig);
        QFile::remove(calls);
        QProcessEnvironment e = launcherEnvironment();
        e.insert(QStringLiteral("LAUNCHER"), bundle.executable());
        e.insert(QStringLiteral("CALLS"), calls);
        e.insert(QStringLiteral("SIG"), QString::fromLatin1(sig));
        // The test's event loop does not run meanwhile: no logind to ask for
        // the idle-sleep hold.
        e.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), QStringLiteral("unix:path=") + path(QStringLiteral("no-bus")));
        const kit::RunResult r = kit::runInPidNamespace(script, e);
        const QString out = QString::fromUtf8(r.out + r.err);
        ASSERT_EQ(r.exitCode, 0) << out.toStdString();
        // Helper, two children, the orphan.
        EXPECT_EQ(out.section(QStringLiteral("pids "), 1).section(QLatin1Char('\n'), 0, 0).split(QLatin1Char(' '), Qt::SkipEmptyParts).size(), 4)
            << out.toStdString();
        const int ms = out.section(QStringLiteral("gone after "), 1).section(QLatin1Char(' '), 0, 0).toInt();
        EXPECT_LT(ms, 5000) << out.toStdString();
        std::printf("[ figures  ] after %s of the launcher: the helper's tree gone in %d ms\n", sig, ms);
        // The helper was told before the end (by the launcher at a quit, by
        // its keeper when the launcher died).
        bool termed = false;
        for (const QJsonObject& o : kit::readJsonLines(calls))
            termed = termed || o.value(QStringLiteral("name")).toString() == QStringLiteral("TERM");
        EXPECT_TRUE(termed);
    }
}

TEST(RemoteBundle, TheDefaultBundleHasNoRemoteFolderAndNoStandIn)
{
    EXPECT_FALSE(QFileInfo::exists(kit::bundleDir() + QStringLiteral("/Contents/Resources/remote")));
    QDir resources(kit::bundleDir() + QStringLiteral("/Contents"));
    const QByteArray standIn = kit::readFile(kit::fakeHelperPath());
    ASSERT_FALSE(standIn.isEmpty());
    QStringList found;
    QDirIterator it(resources.path(), QDir::Files | QDir::NoSymLinks, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString file = it.next();
        if (QFileInfo(file).size() == standIn.size() && kit::readFile(file) == standIn)
            found << file;
    }
    EXPECT_TRUE(found.isEmpty()) << found.join(QLatin1Char(' ')).toStdString();
}
