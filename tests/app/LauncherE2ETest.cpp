// The real launcher, run from a copy of the bundle with its support folder,
// home and settings store in a temporary folder, loopback servers in place
// of the web service and recording stand-ins in place of system tools.

#include "tests/kit/BundleCopy.h"
#include "tests/kit/FakeInstall.h"
#include "tests/kit/HttpTestServer.h"
#include "tests/kit/Kit.h"
#include "tests/kit/PidNamespace.h"
#include "tests/kit/ToolStandIns.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>

#include <cmath>
#include <csignal>

namespace {

class LauncherE2E : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(bundle.ok()) << "no launcher bundle to copy at " << kit::bundleDir().toStdString();
        kit::launcherEnv(dir.path(), tools.path());   // makes the folders
    }

    QString path(const QString& sub) const { return dir.path() + QLatin1Char('/') + sub; }
    QString support() const { return path(QStringLiteral("support")); }
    QString logFile() const { return support() + QStringLiteral("/logs/launcher.log"); }
    QString phaseFile() const { return support() + QStringLiteral("/game-phase"); }
    QString settingsFile() const { return path(QStringLiteral("config/com.corvelle.launcher.conf")); }

    QProcessEnvironment env() const
    {
        QProcessEnvironment e = kit::launcherEnv(dir.path(), tools.path());
        for (auto it = extraEnv.begin(); it != extraEnv.end(); ++it)
            e.insert(it.key(), it.value());
        return e;
    }

    QStringList logMessages() const { return kit::launcherLogMessages(support()); }
    QStringList phaseLines() const { return logMessages().filter(QStringLiteral("phase → ")); }

    void start(QProcess& p, const QStringList& args = {})
    {
        p.setProcessEnvironment(env());
        p.setProgram(bundle.executable());
        p.setArguments(args);
        p.start();
        ASSERT_TRUE(p.waitForStarted(10000));
    }

    // Waits until the game-phase file holds the name (the time is a safety
    // net for a loaded machine).
    bool waitForPhase(const QByteArray& name, int ms = 60000) const { return kit::waitForPhaseFile(support(), name, ms); }

    QJsonArray queuedEvents() const
    {
        return QJsonDocument::fromJson(kit::readFile(support() + QStringLiteral("/analytics-queue.json"))).array();
    }

    // Runs the launcher in a PID namespace of its own until the game-phase
    // file holds the phase (or a minute has passed), then sends it the
    // signal; prints "launcher exit <status>".
    kit::RunResult runIsolated(const QByteArray& phase, int signo = SIGTERM, const QString& before = {},
                               const QString& after = {})
    {
        QProcessEnvironment e = env();
        e.insert(QStringLiteral("EXE"), bundle.executable());
        e.insert(QStringLiteral("PHASE_FILE"), phaseFile());
        e.insert(QStringLiteral("WANT"), QString::fromUtf8(phase));
        const QString script = before + QStringLiteral(
            "\"$EXE\" & app=$!\n"
            "for i in $(seq 1 1200); do [ \"$(cat \"$PHASE_FILE\" 2>/dev/null)\" = \"$WANT\" ] && break; sleep 0.05; done\n"
            "kill -%1 $app; wait $app; echo \"launcher exit $?\"\n").arg(signo) + after;
        return kit::runInPidNamespace(script, e, 110000);
    }

    void useService(const kit::HttpTestServer& server) { bundle.setInfo(QStringLiteral("MTGOServiceURL"), server.url()); }

    QTemporaryDir dir;
    kit::BundleCopy bundle;
    kit::ToolStandIns tools;
    QMap<QString, QString> extraEnv;
};

} // namespace

TEST_F(LauncherE2E, EmptySupportFolderStartsOnTheInstallScreen)
{
    QProcess p;
    start(p);
    ASSERT_TRUE(waitForPhase("needsInstall"));
    // Exactly the name, no line end; the first phase line is never "checking".
    EXPECT_EQ(kit::readFile(phaseFile()), "needsInstall");
    const QStringList phases = phaseLines();
    ASSERT_FALSE(phases.isEmpty());
    EXPECT_EQ(phases.first(), QStringLiteral("phase → needsInstall"));
    EXPECT_FALSE(phases.contains(QStringLiteral("phase → checking")));
    // The launch date lines are UTC with "+0000".
    EXPECT_TRUE(QString::fromUtf8(kit::readFile(logFile())).contains(QStringLiteral(" +0000 phase → needsInstall")));

    ::kill(static_cast<pid_t>(p.processId()), SIGTERM);
    ASSERT_TRUE(p.waitForFinished(60000));
    EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(p.exitCode(), 0);
}

// What the start does without is not among the launcher's libraries: the
// digests' and the QR code's libraries are opened when first used, the
// settings window's controls are QML's own to load, and no widget is made
// (the status icon's menu is the platform's).
TEST_F(LauncherE2E, TheStartLoadsNoLibraryItOnlyNeedsLater)
{
    QProcess readelf;
    readelf.start(QStringLiteral("readelf"), {QStringLiteral("-d"), bundle.executable()});
    ASSERT_TRUE(readelf.waitForFinished(60000));
    const QByteArray needed = readelf.readAllStandardOutput();
    ASSERT_TRUE(needed.contains("(NEEDED)")) << needed.toStdString();
    for (const char* library : {"libcrypto.so", "libqrencode.so", "libQt6QuickControls2.so", "libQt6Concurrent.so", "libQt6Xml.so",
                                "libQt6Widgets.so"})
        EXPECT_FALSE(needed.contains(library)) << library;
}

TEST_F(LauncherE2E, InstalledRuntimeIsReady)
{
    if (!kit::pidNamespaceAvailable())
        GTEST_SKIP() << "no PID namespaces here (unshare -fp --mount-proc)";
    const struct {
        const char* arch;
        bool arm64;
    } cases[] = {{"x86_64", false}, {"arm64", true}};
    for (const auto& c : cases) {
        QDir(support()).removeRecursively();
        QDir().mkpath(support());
        if (c.arm64)
            kit::installFakeArm64Runtime(support());
        else
            kit::installFakeRosettaRuntime(support());
        extraEnv[QStringLiteral("CORVELLE_HOST_ARCH")] = QLatin1String(c.arch);
        // Alone in its process table: a game started by another test is not
        // there to be adopted. Ctrl-C quits the same way as a quit request.
        const kit::RunResult r = runIsolated("ready", SIGINT);
        EXPECT_TRUE(r.out.contains("launcher exit 0")) << c.arch << r.out.toStdString() << r.err.toStdString();
        EXPECT_EQ(kit::readFile(phaseFile()), "ready") << c.arch;
        EXPECT_EQ(phaseLines(), QStringList{QStringLiteral("phase → ready")}) << c.arch;
    }
}

TEST_F(LauncherE2E, RunningGameIsAdoptedAndOutlivesTheLauncher)
{
    if (!kit::pidNamespaceAvailable())
        GTEST_SKIP() << "no PID namespaces here (unshare -fp --mount-proc)";
    kit::installFakeRosettaRuntime(support());
    const kit::RunResult r = runIsolated(
        "running", SIGTERM,
        // The game of this launcher's prefix (a game of another prefix is
        // not adopted).
        QStringLiteral("export WINEPREFIX=%1\n").arg(kit::shellQuote(support() + QStringLiteral("/prefix"))) +
            kit::fakeWindowsProcess(QStringLiteral("C:\\users\\me\\AppData\\Local\\Apps\\2.0\\X\\MTGO.exe")) +
            QStringLiteral("game=$!\nunset WINEPREFIX\n"),
        QStringLiteral("sleep 0.2; if kill -0 $game 2>/dev/null; then echo 'game alive'; else echo 'game gone'; fi\n"));
    ASSERT_FALSE(r.timedOut) << r.err.toStdString();
    EXPECT_TRUE(r.out.contains("launcher exit 0")) << r.out.toStdString() << r.err.toStdString();
    EXPECT_TRUE(r.out.contains("game alive")) << r.out.toStdString();
    EXPECT_EQ(kit::readFile(phaseFile()), "running");
    EXPECT_EQ(phaseLines(), (QStringList{QStringLiteral("phase → ready"), QStringLiteral("phase → running")}));
    const QStringList log = logMessages();
    EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const QString& l) { return l.startsWith("screens: 1 (main): "); }));
}

TEST_F(LauncherE2E, QuitOnTheInstallScreenQueuesTheEventAndEndsWithinAboutThreeSeconds)
{
    kit::HttpTestServer server;
    server.route("/events", kit::Response::hanging());
    useService(server);
    QProcess p;
    start(p);
    ASSERT_TRUE(waitForPhase("needsInstall"));
    // Some time on the install screen, so that a time not cut to whole
    // seconds would show in the event (not a wait for anything).
    QThread::msleep(300);
    QElapsedTimer t;
    t.start();
    ::kill(static_cast<pid_t>(p.processId()), SIGTERM);
    ASSERT_TRUE(p.waitForFinished(60000));
    EXPECT_EQ(p.exitCode(), 0);
    // It waited for the upload up to its bound, and the bound ended it, not
    // the later fallback that quits without the upload (the time it took
    // beyond that depends on the machine's load).
    EXPECT_GE(t.elapsed(), 2500);
    EXPECT_FALSE(logMessages().contains(QStringLiteral("quit: the event upload did not stop in time; quitting without it")));
    EXPECT_GE(server.count("/events"), 1);

    QJsonObject closed;
    for (const auto& v : queuedEvents()) {
        if (v.toObject().value(QStringLiteral("name")).toString() == QStringLiteral("install_screen_closed"))
            closed = v.toObject();
    }
    ASSERT_FALSE(closed.isEmpty()) << kit::readFile(support() + "/analytics-queue.json").toStdString();
    const QJsonObject props = closed.value(QStringLiteral("props")).toObject();
    EXPECT_EQ(props.value(QStringLiteral("phase")).toString(), QStringLiteral("needsInstall"));
    const double seconds = props.value(QStringLiteral("seconds")).toDouble(-1);
    EXPECT_GE(seconds, 0);
    EXPECT_EQ(seconds, std::floor(seconds));
    EXPECT_FALSE(QString::fromUtf8(kit::readFile(support() + "/analytics-queue.json")).contains("\"seconds\":0."));
    server.stop();
}

TEST_F(LauncherE2E, AnalyticsTestSendsOneBatchWithTheStoredInstallIdentifier)
{
    kit::HttpTestServer server;
    server.route("/events", kit::Response{});
    useService(server);
    const QByteArray id = "0d6c8f1e-2f11-4c55-9a31-6b7d8f9e0a1b";
    kit::writeFile(settingsFile(), "[General]\nanalyticsID=" + id + "\n");
    QProcess p;
    start(p, {QStringLiteral("--analytics-test")});
    ASSERT_TRUE(p.waitForFinished(60000));
    EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
    EXPECT_EQ(p.readAllStandardOutput(), "analytics flushed\n");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].path, "/events");
    const QJsonObject body = QJsonDocument::fromJson(requests[0].body).object();
    EXPECT_EQ(body.value(QStringLiteral("id")).toString().toUtf8(), id);
    QStringList names;
    for (const auto& v : body.value(QStringLiteral("events")).toArray())
        names << v.toObject().value(QStringLiteral("name")).toString();
    EXPECT_TRUE(names.contains(QStringLiteral("diagnostic")));
    // A test mode never reaches the normal start.
    EXPECT_TRUE(phaseLines().isEmpty());
}

TEST_F(LauncherE2E, AnalyticsTestWithSharingOffSendsNothing)
{
    kit::HttpTestServer server;
    server.route("/events", kit::Response{});
    useService(server);
    kit::writeFile(settingsFile(), "[General]\nshareUsage=false\n");
    QProcess p;
    start(p, {QStringLiteral("--analytics-test")});
    ASSERT_TRUE(p.waitForFinished(60000));
    EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
    EXPECT_EQ(p.readAllStandardOutput(), "analytics flushed\n");
    EXPECT_EQ(server.requests().size(), 0);
}

TEST_F(LauncherE2E, NotifyTestPrintsFourLines)
{
    kit::writeFile(path("notify"), "status=0\ngrant=true\nalertStyle=1\nalertSetting=2\ncenterSetting=2\n");
    QProcess p;
    QElapsedTimer t;
    t.start();
    // With --update-now as well, only the notification test runs.
    start(p, {QStringLiteral("--notify-test"), QStringLiteral("--update-now")});
    ASSERT_TRUE(p.waitForFinished(60000));
    EXPECT_GE(t.elapsed(), 900);   // one second after the answer
    EXPECT_EQ(p.exitCode(), 0);
    const QStringList lines = QString::fromUtf8(p.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
    EXPECT_EQ(lines, (QStringList{
                         QStringLiteral("authorization: 0 (0 not asked, 1 denied, 2 allowed, 3 provisional)"),
                         QStringLiteral("alert style: 1 (0 none, 1 banner, 2 alert), alerts: 2, center: 2"),
                         QStringLiteral("requestAuthorization: true "),
                         QStringLiteral("add: ok"),
                     }));
    EXPECT_FALSE(logMessages().join('\n').contains(QStringLiteral("update state: ")));
}

TEST_F(LauncherE2E, WithoutADisplayWindowlessModesRunAndTheNormalStartSaysSoInOneLine)
{
    QProcessEnvironment e = env();
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        e.remove(QLatin1String(name));
    struct Case {
        QStringList args;
        int exitCode;
        QByteArray outStart;   // empty: nothing printed
    };
    const Case cases[] = {
        {{QStringLiteral("--memory-report")}, 0, "pressure="},
        {{QStringLiteral("--analytics-test")}, 0, "analytics flushed\n"},
        {{QStringLiteral("--notify-test")}, 0, "authorization: "},
        {{QStringLiteral("--update-now"), QStringLiteral("--memory-report")}, 0, "update: "},
        // The normal start (also after a forced update check) needs a window.
        {{}, 1, ""},
        {{QStringLiteral("--update-now"), QStringLiteral("--check-only")}, 1, ""},
        {{QStringLiteral("--render-slides")}, 1, ""},
        // A render draws on the offscreen platform by itself.
        {{QStringLiteral("--render-review"), path(QStringLiteral("review"))}, 0, "rendered to "},
    };
    for (const Case& c : cases) {
        const kit::RunResult r = kit::run(bundle.executable(), c.args, e);
        const std::string what = c.args.join(' ').toStdString();
        EXPECT_FALSE(r.crashed) << what;
        EXPECT_EQ(r.exitCode, c.exitCode) << what << "\n" << r.err.toStdString();
        EXPECT_TRUE(r.out.startsWith(c.outStart)) << what << "\n" << r.out.toStdString();
        if (c.exitCode == 1) {
            EXPECT_TRUE(r.out.isEmpty()) << what;
            EXPECT_EQ(r.err, "Corvelle needs a display: start it in a desktop session, or with "
                             "QT_QPA_PLATFORM=offscreen to run it without a window.\n")
                << what;
        }
    }
    // Nothing of the normal start ran.
    EXPECT_TRUE(phaseLines().isEmpty());
    EXPECT_FALSE(QFile::exists(phaseFile()));
}

TEST_F(LauncherE2E, OutsideABundleTheInstallationFailsClearlyAndRunsNothing)
{
    // The program alone, not in a bundle: it has no payload folder.
    const QString loose = path(QStringLiteral("loose/Corvelle"));
    QDir().mkpath(path(QStringLiteral("loose")));
    ASSERT_TRUE(QFile::copy(bundle.executable(), loose));
    QProcess p;
    p.setProcessEnvironment(env());
    p.setProgram(loose);
    p.setArguments({QStringLiteral("--auto")});
    p.start();
    ASSERT_TRUE(p.waitForStarted(60000));
    ASSERT_TRUE(waitForPhase("failed"));
    ::kill(static_cast<pid_t>(p.processId()), SIGTERM);
    ASSERT_TRUE(p.waitForFinished(60000));

    // The phases and the installation's lines (the window, which comes
    // between the first phase and the installation, logs its missing fonts).
    QStringList log;
    for (const QString& line : logMessages()) {
        if (line.startsWith(QStringLiteral("phase → ")) || line.startsWith(QStringLiteral("install: ")))
            log << line;
    }
    const qsizetype failed = log.indexOf(QStringLiteral("phase → failed"));
    ASSERT_GE(failed, 0) << log.join('\n').toStdString();
    EXPECT_EQ(log.value(failed - 1), QStringLiteral("phase → needsInstall"));
    EXPECT_EQ(log.value(failed + 1), QStringLiteral("install: failed: no payload folder: the launcher runs outside its bundle"));
    EXPECT_FALSE(QFile::exists(support() + QStringLiteral("/logs/install-ui.log")));
}

TEST_F(LauncherE2E, MemoryReportPrintsPressureAndApplications)
{
    if (!kit::pidNamespaceAvailable())
        GTEST_SKIP() << "no PID namespaces here (unshare -fp --mount-proc)";
    kit::writeFile(path("meminfo"), "MemTotal:       16777216 kB\nMemFree:         1048576 kB\n"
                                    "MemAvailable:    3355443 kB\nSwapTotal: 0 kB\nSwapFree: 0 kB\n");
    kit::writeFile(path("pressure"), "some avg10=0.00 avg60=0.00 avg300=0.00 total=0\n"
                                     "full avg10=0.00 avg60=0.00 avg300=0.00 total=0\n");
    QProcessEnvironment e = env();
    e.insert(QStringLiteral("CORVELLE_MEMINFO"), path("meminfo"));
    e.insert(QStringLiteral("CORVELLE_MEMORY_PRESSURE"), path("pressure"));
    e.insert(QStringLiteral("EXE"), bundle.executable());
    e.insert(QStringLiteral("WINDOWS"), path("windows"));
    // One application with a window and about 100 MB, one without a window.
    kit::ToolStandIns apps;
    for (const QString& name : {QStringLiteral("Hoarder"), QStringLiteral("Hidden")}) {
        apps.add(name);
        apps.script(name, QStringLiteral("alloc 100\nout ready\nsleep 60000\n"));
    }
    e.insert(QStringLiteral("APPS"), apps.path());
    const QString script = QStringLiteral(
        "exec 3< <(\"$APPS/Hoarder\"); a=$!; read -u 3 line\n"
        "exec 4< <(\"$APPS/Hidden\"); read -u 4 line\n"
        "echo \"$a 0 0 800 600\" > \"$WINDOWS\"\n"
        "\"$EXE\" --update-now --memory-report; echo \"exit $?\"\n");
    const kit::RunResult r = kit::runInPidNamespace(script, e, 60000);
    ASSERT_FALSE(r.timedOut);
    const QStringList lines = QString::fromUtf8(r.out).split('\n', Qt::SkipEmptyParts);
    ASSERT_GE(lines.size(), 3) << r.out.toStdString() << r.err.toStdString();
    // The update task started first; the report follows and the process ends.
    EXPECT_EQ(lines[0], QStringLiteral("update: none (running 1.0.0) min=- mustUpdate=false"));
    EXPECT_EQ(lines[1], QStringLiteral("pressure=normal total=16.0GB available=3.2GB"));
    EXPECT_TRUE(QRegularExpression(QStringLiteral(R"(^ *\d+\.\d\d GB  Hoarder$)")).match(lines[2]).hasMatch())
        << lines[2].toStdString();
    EXPECT_EQ(lines.size(), 4);   // the application without a window is not listed
    EXPECT_EQ(lines.last(), QStringLiteral("exit 0"));
    EXPECT_TRUE(logMessages().contains(QStringLiteral("update state: idle")));
    EXPECT_TRUE(phaseLines().isEmpty());
}

TEST_F(LauncherE2E, ARenderModeRunsInsteadOfTheNormalStartAndAFlagWithoutItsArgumentFallsThrough)
{
    // The flag as the last item has no folder: the normal start runs.
    QProcess p;
    start(p, {QStringLiteral("--render-slides")});
    EXPECT_TRUE(waitForPhase("needsInstall"));
    ::kill(static_cast<pid_t>(p.processId()), SIGTERM);
    ASSERT_TRUE(p.waitForFinished(60000));
    EXPECT_FALSE(logMessages().join('\n').contains(QStringLiteral("--render-slides")));

    // With its folder (relative to the working folder) the mode runs, and
    // only the mode: the same folder comes back absolute, no phase of a
    // normal start, no "not built" line.
    QFile::remove(phaseFile());
    const QStringList phasesBefore = phaseLines();
    const kit::RunResult r =
        kit::run(bundle.executable(), {QStringLiteral("--render-review"), QStringLiteral("shots")}, env(),
                 kit::safetyNetMs, dir.path());
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_EQ(r.out, "rendered to " + QFile::encodeName(path(QStringLiteral("shots"))) + "\n");
    EXPECT_EQ(QDir(path(QStringLiteral("shots"))).entryList({QStringLiteral("*.png")}, QDir::Files).size(), 6);
    EXPECT_FALSE(QFile::exists(phaseFile()));
    EXPECT_EQ(phaseLines(), phasesBefore);
    EXPECT_FALSE(logMessages().join('\n').contains(QStringLiteral("is not built yet")));
}

TEST_F(LauncherE2E, ASecondStartShowsTheRunningLauncherAndEnds)
{
    QProcess first;
    start(first);
    ASSERT_TRUE(waitForPhase("needsInstall"));

    QProcess second;
    start(second);
    ASSERT_TRUE(second.waitForFinished(60000));
    EXPECT_EQ(second.exitCode(), 0);

    const QStringList log = logMessages();
    EXPECT_TRUE(log.contains(QStringLiteral("start: the launcher already runs; showing its window")));
    EXPECT_TRUE(log.contains(QStringLiteral("start: another start asked for the window")));
    // Only the first one ever set a phase.
    EXPECT_EQ(phaseLines(), QStringList{QStringLiteral("phase → needsInstall")});
    EXPECT_EQ(first.state(), QProcess::Running);

    // A launcher too busy to answer still counts as running: the new start
    // ends, and the request is taken once the first one goes on.
    ::kill(static_cast<pid_t>(first.processId()), SIGSTOP);
    QProcess busy;
    start(busy);
    const bool busyEnded = busy.waitForFinished(60000);
    ::kill(static_cast<pid_t>(first.processId()), SIGCONT);
    ASSERT_TRUE(busyEnded);
    EXPECT_EQ(busy.exitCode(), 0);
    kit::waitUntil([&] { return logMessages().count(QStringLiteral("start: another start asked for the window")) >= 2; }, 60000);
    EXPECT_EQ(logMessages().count(QStringLiteral("start: another start asked for the window")), 2);
    EXPECT_EQ(phaseLines(), QStringList{QStringLiteral("phase → needsInstall")});

    // A mode is not handed over: it runs in the second process.
    QProcess report;
    start(report, {QStringLiteral("--memory-report")});
    ASSERT_TRUE(report.waitForFinished(60000));
    EXPECT_TRUE(report.readAllStandardOutput().startsWith("pressure="));

    ::kill(static_cast<pid_t>(first.processId()), SIGTERM);
    ASSERT_TRUE(first.waitForFinished(60000));

    // The socket the first one left behind does not stop the next start.
    QProcess third;
    start(third);
    kit::waitUntil([&] { return phaseLines().size() >= 2; }, 60000);
    EXPECT_EQ(phaseLines().size(), 2);
    EXPECT_EQ(third.state(), QProcess::Running);
    ::kill(static_cast<pid_t>(third.processId()), SIGTERM);
    ASSERT_TRUE(third.waitForFinished(60000));
}
