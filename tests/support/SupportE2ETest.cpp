// The real launcher from a copy of the bundle: the client update check
// against a loopback manifest and a prefix fixture, the screen-recording
// probe on a scripted window list, and Repair and Save to Downloads clicked
// through the player's-clicks stand-in (the real repair.sh on the fake Wine,
// Debian's zip).

#include "tests/kit/BundleCopy.h"
#include "tests/kit/FakeInstall.h"
#include "tests/kit/HttpTestServer.h"
#include "tests/kit/Kit.h"
#include "tests/kit/PidNamespace.h"
#include "tests/kit/ToolStandIns.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <pwd.h>
#include <unistd.h>

namespace {

// The two identities differ only in the version: the third number is 117 in one and 118 in the
// other. Serving the first against itself must read as up to date, serving the second as pending.
const QByteArray kInstalled = "name=\"MTGO.application\" version=\"3.4.117.1\"";
const QByteArray kNewer = "name=\"MTGO.application\" version=\"3.4.118.0\"";

// Used for the manifest in the prefix as well as for the served one, so the two sides of a
// comparison can differ in nothing but the identity.
QByteArray manifestWith(const QByteArray& identity)
{
    return "<?xml version=\"1.0\"?><asmv1:assembly><assemblyIdentity " + identity + " /></asmv1:assembly>";
}

// The passwd entry wins over USER, which counts only when the lookup fails. The name becomes a
// folder in store(), so it has to be the one the launcher looks under.
QString loginName()
{
    const passwd* pw = ::getpwuid(::getuid());
    return pw ? QString::fromLocal8Bit(pw->pw_name) : qEnvironmentVariable("USER");
}

// Each test owns its folder, bundle copy and tools. The launcher runs as a separate process, so a
// test can steer it only through files, the bundle's Info keys and env, and judges it by output,
// exit status and what lies on disk.
class SupportE2E : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp keeps the test body from running, so no test starts a launcher
        // that is not there.
        ASSERT_TRUE(bundle.ok()) << "no launcher bundle to copy at " << kit::bundleDir().toStdString();
        env = kit::launcherEnv(dir.path(), tools.path());
        // Created inside the test's own folder, so that whatever a run leaves in TMPDIR can be
        // listed afterwards.
        QDir().mkpath(path(QStringLiteral("tmp")));
        env.insert(QStringLiteral("TMPDIR"), path(QStringLiteral("tmp")));
    }

    QString path(const QString& sub) const { return dir.path() + QLatin1Char('/') + sub; }
    QString support() const { return path(QStringLiteral("support")); }
    QString store() const
    {
        return support() + QStringLiteral("/prefix/drive_c/users/") + loginName() + QStringLiteral("/AppData/Local/Apps/2.0");
    }
    // Takes env as it stands at the call, so variables must be inserted before it. The working
    // directory is the test's folder, not the one the test binary was started in.
    kit::RunResult launcher(const QStringList& args, int timeoutMs = kit::safetyNetMs)
    {
        return kit::run(bundle.executable(), args, env, timeoutMs, dir.path());
    }

    QTemporaryDir dir;
    kit::BundleCopy bundle;
    kit::ToolStandIns tools;
    QProcessEnvironment env;
};

} // namespace

TEST_F(SupportE2E, ClientUpdateCheckSaysWhatItCompared)
{
    // The installed side of the comparison: the identity is read from a manifest under the store.
    kit::writeFile(store() + QStringLiteral("/AB12/manifests/mtgo..tion_0003.manifest"), manifestWith(kInstalled));
    kit::HttpTestServer server;
    const QByteArray manifest = "/patch/MTGO.application";
    // The address holds the server's own port, so the server must exist before the key is written,
    // and the key must be written before the launcher starts.
    bundle.setInfo(QStringLiteral("MTGOManifestURL"), server.url(QString::fromLatin1(manifest)));
    kit::Response page;
    page.body = manifestWith(kInstalled);
    server.route(manifest, page);

    kit::RunResult r = launcher({QStringLiteral("--client-update-check")});
    EXPECT_EQ(r.out, "up to date\n") << r.err.constData();
    EXPECT_EQ(r.exitCode, 0);

    page.body = manifestWith(kNewer);
    server.route(manifest, page);
    r = launcher({QStringLiteral("--client-update-check")});
    EXPECT_EQ(r.out, "update pending\n");
    EXPECT_EQ(r.exitCode, 0);

    // Nothing compared: said so, with status 1.
    kit::Response missing;
    // An error page with a body: the message has to name both the lack of an identity and the
    // status.
    missing.status = 404;
    missing.body = "<html>Not Found</html>";
    server.route(manifest, missing);
    r = launcher({QStringLiteral("--client-update-check")});
    EXPECT_EQ(r.out, "check failed: no game identity in the manifest (HTTP 404)\n");
    EXPECT_EQ(r.exitCode, 1);

    // The server gives the newer manifest again, so the unreadable store is the only reason left
    // for a failure.
    QDir(store()).removeRecursively();
    server.route(manifest, page);
    r = launcher({QStringLiteral("--client-update-check")});
    EXPECT_EQ(r.out, "check failed: the prefix's client store cannot be read\n");
    EXPECT_EQ(r.exitCode, 1);

    // The store is still gone here, yet the expected message is about the fetch: a failed fetch is
    // reported ahead of an unreadable store.
    server.stop();
    r = launcher({QStringLiteral("--client-update-check")});
    EXPECT_EQ(r.out, "check failed: the manifest could not be fetched\n");
    EXPECT_EQ(r.exitCode, 1);

    // With the server stopped and the store gone as well, the empty address must still be the
    // reason given.
    bundle.setInfo(QStringLiteral("MTGOManifestURL"), QString());
    r = launcher({QStringLiteral("--client-update-check")});
    EXPECT_EQ(r.out, "check failed: this build has no manifest address\n");
    EXPECT_EQ(r.exitCode, 1);
}

// The probe's line lands in the file; the launcher ends 60 seconds after
// its start (on a faster clock here), answer or not.
TEST_F(SupportE2E, ScreenAccessProbeWritesItsLineAndEnds)
{
    // Four windows, the last one hidden; the expected line counts 3.
    kit::writeFile(path(QStringLiteral("windows")),
                   "201 0 0 800 600\n202 20 20 640 480\n203 40 40 320 240\n204 0 0 100 100 hidden\n");
    // Must be inserted before the loop below, since each QProcess takes its own copy of the
    // environment.
    env.insert(QStringLiteral("CORVELLE_TIME_SCALE"), QStringLiteral("1000"));
    // Both runs at once: each waits its minute.
    QProcess withFile;
    QProcess noFolder;
    for (QProcess* p : {&withFile, &noFolder}) {
        p->setProcessEnvironment(env);
        p->setWorkingDirectory(dir.path());
        p->setProgram(bundle.executable());
    }
    // A relative name, resolved against the working directory set above; that is where the test
    // reads the file back.
    withFile.setArguments({QStringLiteral("--screen-access-test"), QStringLiteral("out.txt")});
    // The folder does not exist. The launcher must still end normally with status 0, and must not
    // create the folder to get its line out.
    noFolder.setArguments({QStringLiteral("--screen-access-test"), path(QStringLiteral("missing/out.txt"))});
    withFile.start();
    noFolder.start();
    for (QProcess* p : {&withFile, &noFolder}) {
        // The explicit limit replaces QProcess's default of 30 seconds. If it runs out, the test
        // returns and the destructors kill whatever still runs.
        ASSERT_TRUE(p->waitForFinished(200000));
        // Checked along with the exit code because the code means nothing after a crash.
        EXPECT_EQ(p->exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(p->exitCode(), 0);
    }
    EXPECT_EQ(kit::readFile(path(QStringLiteral("out.txt"))),
              "preflight=true kit: windows=3 after=true bundle=com.corvelle.launcher\n");
    EXPECT_FALSE(QFileInfo::exists(path(QStringLiteral("missing"))));
}

TEST_F(SupportE2E, RepairAndSaveToDownloadsFromTheLauncher)
{
    // The script below runs in a PID namespace of its own, where its processes cannot see or
    // signal those outside.
    if (!kit::pidNamespaceAvailable())
        GTEST_SKIP() << "no PID namespaces here (unshare -fp --mount-proc)";
    const kit::FakeRuntime runtime = kit::installPlayable(support(), false);
    // The client's files and its data share the folder name AB12 at different depths, so a removal
    // that went by that name alone would take the settings too and fail the test.
    kit::writeFile(store() + QStringLiteral("/AB12/mtgo..tion_0003/MTGO.exe"), "MZ");
    kit::writeFile(store() + QStringLiteral("/AB12/manifests/mtgo..tion_0003.manifest"), manifestWith(kInstalled));
    kit::writeFile(store() + QStringLiteral("/Data/AB12/settings.xml"), "<keep/>");
    QFile::link(QStringLiteral("/usr/bin/zip"), tools.path() + QStringLiteral("/zip"));
    tools.add(QStringLiteral("df"));
    // Exists before the launcher starts; the script then appends one click per line.
    kit::writeFile(path(QStringLiteral("actions")), "");
    // The launcher reads its clicks from this variable, and ACTIONS below gives the script the
    // same file. The two must stay equal or the clicks go nowhere.
    env.insert(QStringLiteral("CORVELLE_USER_ACTIONS"), path(QStringLiteral("actions")));
    env.insert(QStringLiteral("EXE"), bundle.executable());
    env.insert(QStringLiteral("LOG"), support() + QStringLiteral("/logs/launcher.log"));
    env.insert(QStringLiteral("ACTIONS"), path(QStringLiteral("actions")));
    env.insert(QStringLiteral("DESKTOP"), path(QStringLiteral("desktop.log")));

    // The refresh follows the repair's log line in the same turn of the
    // event loop, before the next click is read.
    const kit::RunResult r = kit::runInPidNamespace(kit::launcherScriptHelpers() + QStringLiteral(R"SH(
"$EXE" & app=$!
wait_for "$LOG" "phase → ready" || exit 1
echo repair >>"$ACTIONS"
wait_for "$LOG" "repair: " || exit 1
echo report >>"$ACTIONS"
wait_for "$DESKTOP" "reveal " || exit 1
quit_launcher
)SH"),
                                                    env, 180000);
    // Each wait in the script ends it with status 1 when its line does not come, so a zero status
    // means that every step was seen in turn.
    ASSERT_EQ(r.exitCode, 0) << r.out.constData() << r.err.constData();
    const QStringList log = kit::launcherLogMessages(support());
    const qsizetype repairAt = log.indexOf(QStringLiteral("user actions: repair"));
    ASSERT_GE(repairAt, 0) << log.join('\n').toStdString();
    // The three messages must follow the click directly, with nothing between them. If the log
    // ends early, mid() returns a shorter list and the comparison fails without reading past the
    // end.
    EXPECT_EQ(log.mid(repairAt + 1, 3),
              (QStringList{QStringLiteral("phase → launching"),
                           QStringLiteral("repair: the client was removed; it installs again at the next start"),
                           QStringLiteral("phase → ready")}))
        << log.join('\n').toStdString();
    // The client went; its data, the runtime and the markers stayed.
    EXPECT_EQ(QDir(store()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList{QStringLiteral("Data")});
    EXPECT_EQ(kit::readFile(store() + QStringLiteral("/Data/AB12/settings.xml")), "<keep/>");
    EXPECT_TRUE(QFileInfo::exists(support() + QStringLiteral("/prefix/.mtgo-dotnet48")));
    EXPECT_TRUE(QFileInfo(runtime.wine).isExecutable());

    // The report is in Downloads, shown, and nothing is left behind.
    const QStringList saved = QDir(path(QStringLiteral("home/Downloads"))).entryList(QDir::Files);
    // Fatal, because first() below needs an element.
    ASSERT_EQ(saved.size(), 1);
    EXPECT_TRUE(saved.first().startsWith(QStringLiteral("Corvelle-report-")));
    // Compares the whole file, so a second reveal or any other desktop call would fail too. The
    // path uses the name found on disk, as only its start is fixed.
    EXPECT_EQ(kit::readFile(path(QStringLiteral("desktop.log"))),
              "reveal " + path(QStringLiteral("home/Downloads/")).toUtf8() + saved.first().toUtf8() + "\n");
    EXPECT_TRUE(QDir(path(QStringLiteral("tmp"))).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot).isEmpty());
}
