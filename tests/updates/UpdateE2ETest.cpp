// The real launcher, run from a copy of the bundle at 1.0.0 with its
// support folder, home, settings store and TMPDIR in a temporary folder,
// against a loopback https server (trusted through CORVELLE_TEST_CA) that
// offers the release fixture at 1.0.1 in a feed signed at test time, and a
// loopback web service that receives the usage events. 7zz, cp and bash
// are the real ones; the self-update runs from the check to the new
// launcher.

#include "tests/kit/BundleCopy.h"
#include "tests/kit/FeedSigner.h"
#include "tests/kit/HttpTestServer.h"
#include "tests/kit/Kit.h"
#include "tests/kit/PidNamespace.h"
#include "tests/kit/TestCA.h"
#include "tests/kit/ToolStandIns.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <unistd.h>

namespace {

QString releaseFixture()
{
    return kit::buildDir() + QStringLiteral("/tests/updates/Corvelle-1.0.1.zip");
}

// A shell line that waits until the condition holds, looking every 0.05 s,
// with the kit's safety net.
QString waitFor(const QString& condition)
{
    return QStringLiteral("t=$((SECONDS + %1)); until %2; do [ $SECONDS -ge $t ] && break; sleep 0.05; done\n")
        .arg(kit::safetyNetMs / 1000)
        .arg(condition);
}

class UpdateE2E : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(QFileInfo::exists(releaseFixture())) << releaseFixture().toStdString();
        ASSERT_TRUE(ca.ok());
        ASSERT_TRUE(signer.ok());
        QDir().mkpath(path(QStringLiteral("tmp")));
        tools.useReal(QStringLiteral("/usr/bin/7zz"));
        tools.useReal(QStringLiteral("/bin/cp"));
        tools.useReal(QStringLiteral("/bin/bash"));
        service.setHandler([](const kit::RecordedRequest&) { return kit::Response{}; });
        kit::Response image;
        image.bodyFile = releaseFixture();
        server.route("/Corvelle-1.0.1.zip", image);
        serveFeed(signer.feed(release()));
    }

    QString path(const QString& sub) const { return dir.path() + QLatin1Char('/') + sub; }
    QString support() const { return path(QStringLiteral("support")); }
    QString imageURL() const { return server.url(QStringLiteral("/Corvelle-1.0.1.zip"), QStringLiteral("localhost")); }
    kit::FeedRelease release() const
    {
        return kit::FeedRelease::forFile(QStringLiteral("1.0.1"), imageURL(), releaseFixture());
    }
    void serveFeed(const kit::FeedDocument& feed)
    {
        kit::Response r;
        r.body = feed.body();
        server.route("/feed.json", r);
    }

    // A copy of the launcher at 1.0.0 that checks our feed.
    void prepare(kit::BundleCopy& bundle)
    {
        ASSERT_TRUE(bundle.ok());
        bundle.setInfo(QStringLiteral("CFBundleShortVersionString"), QStringLiteral("1.0.0"));
        bundle.useUpdateFeed(signer.publicKey(), server.url(QStringLiteral("/feed.json")));
        bundle.setInfo(QStringLiteral("MTGOServiceURL"), service.url());
    }

    QProcessEnvironment env() const
    {
        QProcessEnvironment e = kit::launcherEnv(dir.path(), tools.path());
        e.insert(QStringLiteral("CORVELLE_TEST_CA"), ca.caFile());
        e.insert(QStringLiteral("TMPDIR"), path(QStringLiteral("tmp")));
        return e;
    }

    // The usage events the service received, oldest first.
    QList<QJsonObject> receivedEvents() const
    {
        QList<QJsonObject> out;
        for (const auto& r : service.requests()) {
            const QJsonArray events = QJsonDocument::fromJson(r.body).object().value(QStringLiteral("events")).toArray();
            for (const auto& e : events)
                out << e.toObject();
        }
        return out;
    }
    QStringList receivedNames() const
    {
        QStringList names;
        for (const auto& e : receivedEvents())
            names << e.value(QStringLiteral("name")).toString();
        return names;
    }

    // Runs the launcher with the arguments until both its check has printed
    // its line and the normal start has written the phase (they may come in
    // either order), then ends it: what it printed, then "launcher exit"
    // and its status.
    kit::RunResult runUntilChecked(const kit::BundleCopy& bundle, const QString& arguments)
    {
        QProcessEnvironment e = env();
        e.insert(QStringLiteral("EXE"), bundle.executable());
        e.insert(QStringLiteral("ARGS"), arguments);
        e.insert(QStringLiteral("PHASE_FILE"), support() + QStringLiteral("/game-phase"));
        e.insert(QStringLiteral("OUT"), path(QStringLiteral("launcher.out")));
        QFile::remove(support() + QStringLiteral("/game-phase"));
        QFile::remove(path(QStringLiteral("launcher.out")));
        return kit::run(QStringLiteral("/bin/bash"),
                        {QStringLiteral("-c"),
                         QStringLiteral("\"$EXE\" $ARGS >\"$OUT\" & app=$!\n") +
                             waitFor(QStringLiteral("[ -s \"$PHASE_FILE\" ] && grep -q '^update:' \"$OUT\"")) +
                             QStringLiteral("kill -TERM $app; wait $app; status=$?; cat \"$OUT\"; echo \"launcher exit $status\"\n")},
                        e);
    }

    QTemporaryDir dir;
    kit::TestCA ca{path(QStringLiteral("ca"))};
    kit::FeedSigner signer;
    kit::HttpTestServer server{ca};
    kit::HttpTestServer service;
    kit::ToolStandIns tools;
};

} // namespace

TEST_F(UpdateE2E, CheckOnlyPrintsTheOfferAndTheNormalStartGoesOn)
{
    kit::BundleCopy bundle;
    prepare(bundle);
    const kit::RunResult r = runUntilChecked(bundle, QStringLiteral("--update-now --check-only"));
    EXPECT_TRUE(r.out.startsWith("update: 1.0.1 (running 1.0.0) min=- mustUpdate=false\n")) << r.out.toStdString();
    EXPECT_TRUE(r.out.contains("launcher exit 0")) << r.out.toStdString() << r.err.toStdString();
    EXPECT_EQ(kit::readFile(support() + QStringLiteral("/game-phase")), "needsInstall");
    EXPECT_EQ(server.count("/feed.json"), 1);
    EXPECT_EQ(server.count("/Corvelle-1.0.1.zip"), 0);
}

TEST_F(UpdateE2E, BadFeedsOfferNothing)
{
    kit::BundleCopy bundle;
    prepare(bundle);
    const auto withSig = [this](const QString& sig) {
        kit::FeedDocument d = signer.feed(release());
        d.set(QStringLiteral("sig"), sig);
        return d;
    };
    const QByteArray good = signer.sign(kit::FeedSigner::releaseMessage(release().version, release().sha256,
                                                                       QString::number(release().size)));
    const kit::FeedSigner stranger;
    const struct {
        const char* name;
        kit::FeedDocument feed;
    } cases[] = {
        {"another key", stranger.feed(release())},
        {"unpadded signature", withSig(QString::fromLatin1(good.toBase64()).remove(QLatin1Char('=')))},
    };
    for (const auto& c : cases) {
        serveFeed(c.feed);
        server.clearRequests();
        const kit::RunResult r = runUntilChecked(bundle, QStringLiteral("--update-now"));
        EXPECT_TRUE(r.out.startsWith("update: none (running 1.0.0) min=- mustUpdate=false\n")) << c.name << r.out.toStdString();
        EXPECT_EQ(server.count("/Corvelle-1.0.1.zip"), 0) << c.name;
    }
}

// An error page that never ends: the check reads a little of it, gives up
// and answers; the normal start goes on.
TEST_F(UpdateE2E, AFeedAnsweringAnErrorWithAnEndlessBodyOffersNothing)
{
    kit::BundleCopy bundle;
    prepare(bundle);
    kit::Response endless;
    endless.status = 500;
    endless.body = "<html><body>Internal Server Error</body></html>\n";
    endless.endless = true;
    server.route("/feed.json", endless);
    const kit::RunResult r = runUntilChecked(bundle, QStringLiteral("--update-now --check-only"));
    EXPECT_TRUE(r.out.startsWith("update: none (running 1.0.0) min=- mustUpdate=false\n")) << r.out.toStdString();
    EXPECT_TRUE(r.out.contains("launcher exit 0")) << r.out.toStdString() << r.err.toStdString();
    EXPECT_EQ(server.count("/feed.json"), 1);
    // Cut off after a little: what the server got out is that little plus
    // what the connection's buffers hold.
    EXPECT_LT(server.bodyBytesSent("/feed.json"), 32LL << 20);
}

TEST_F(UpdateE2E, UpdateNowReplacesTheBundleAndStartsTheNewLauncher)
{
    if (!kit::pidNamespaceAvailable())
        GTEST_SKIP() << "no PID namespaces here (unshare -fp --mount-proc)";
    kit::BundleCopy bundle;
    prepare(bundle);
    const QString log = support() + QStringLiteral("/logs/launcher.log");
    // The launcher logs its state every two seconds. To see the download
    // and the installing state in the log for sure, the image waits for
    // the first and the copy for the second.
    kit::FeedRelease gated = release();
    gated.url = server.url(QStringLiteral("/gated/Corvelle-1.0.1.zip"), QStringLiteral("localhost"));
    serveFeed(signer.feed(gated));
    server.setHandler([&](const kit::RecordedRequest& request) {
        kit::Response r;
        if (request.path != "/gated/Corvelle-1.0.1.zip") {
            r.status = 404;
            return r;
        }
        kit::waitUntil([&] { return kit::readFile(log).contains("update state: downloading("); }, kit::safetyNetMs);
        r.bodyFile = releaseFixture();
        return r;
    });
    // A cp of the test's own in place of the stand-in that runs the real
    // one; written only once nothing stands at its name, so that nothing
    // can ever be written through to the system's cp.
    const QString gatedCopy = tools.path() + QStringLiteral("/cp");
    ASSERT_TRUE(QFile::remove(gatedCopy));
    ASSERT_FALSE(QFileInfo(gatedCopy).isSymLink());
    kit::writeFile(gatedCopy,
                   ("#!/bin/bash\n" + waitFor(QStringLiteral("grep -q 'update state: installing' \"$GATE_LOG\"")) +
                    "exec /bin/cp \"$@\"\n")
                       .toUtf8(),
                   true);

    QProcessEnvironment e = env();
    e.insert(QStringLiteral("GATE_LOG"), log);
    e.insert(QStringLiteral("EXE"), bundle.executable());
    // The launcher updates and quits; the script swaps the bundles and
    // starts the new launcher, which is found by its executable's path.
    const QString script = QStringLiteral(
        "\"$EXE\" --update-now > \"$TMPDIR/../update-now.out\"; echo \"first exit $?\"\n"
        "new=\n"
        "found() { for p in /proc/[0-9]*; do\n"
        "    [ \"$(readlink \"$p/exe\" 2>/dev/null)\" = \"$EXE\" ] && { new=${p#/proc/}; return 0; }\n"
        "  done; return 1; }\n")
        + waitFor(QStringLiteral("found"))
        + QStringLiteral(
        "echo \"new launcher $new\"\n"
        "[ -n \"$new\" ] || exit 1\n"
        "kill -TERM $new\n")
        + waitFor(QStringLiteral("! kill -0 $new 2>/dev/null"))
        + QStringLiteral("echo done\n");
    const kit::RunResult r = kit::runInPidNamespace(script, e);
    const QString out = QString::fromUtf8(kit::readFile(path(QStringLiteral("update-now.out"))));
    EXPECT_TRUE(r.out.contains("first exit 0")) << r.out.toStdString() << r.err.toStdString();
    EXPECT_EQ(out, QStringLiteral("update: 1.0.1 (running 1.0.0) min=- mustUpdate=false\n"));
    EXPECT_TRUE(r.out.contains("new launcher ")) << r.out.toStdString();
    EXPECT_FALSE(r.out.contains("new launcher \n")) << r.out.toStdString();
    EXPECT_TRUE(r.out.contains("done")) << r.out.toStdString();

    const QStringList messages = kit::launcherLogMessages(support());
    EXPECT_FALSE(messages.filter(QStringLiteral("update state: downloading(")).isEmpty()) << messages.join('\n').toStdString();
    EXPECT_TRUE(messages.contains(QStringLiteral("update state: installing"))) << messages.join('\n').toStdString();

    // The bundle's place holds the release, links through links intact;
    // nothing else is left.
    const QString plist = QString::fromUtf8(kit::readFile(bundle.path() + QStringLiteral("/Contents/Info.plist")));
    EXPECT_TRUE(plist.contains(QStringLiteral("<string>1.0.1</string>"))) << plist.toStdString();
    const QString framework = bundle.path() + QStringLiteral("/Contents/Frameworks/Pennant.framework");
    EXPECT_EQ(QFileInfo(framework + QStringLiteral("/Pennant")).symLinkTarget(),
              framework + QStringLiteral("/Versions/Current/Pennant"));
    EXPECT_EQ(QFileInfo(framework + QStringLiteral("/Versions/Current")).symLinkTarget(),
              framework + QStringLiteral("/Versions/A"));
    EXPECT_EQ(kit::readFile(framework + QStringLiteral("/Pennant")), "Pennant 1.0.1\n");
    EXPECT_FALSE(QFileInfo::exists(bundle.path() + QStringLiteral(".old")));
    EXPECT_FALSE(QFileInfo::exists(QFileInfo(bundle.path()).path() + QStringLiteral("/.Corvelle-update.app")));
    EXPECT_TRUE(QDir(path(QStringLiteral("tmp"))).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).isEmpty());
    EXPECT_EQ(server.count("/gated/Corvelle-1.0.1.zip"), 1);

    // The service heard of it, with the staged release's version.
    const QStringList names = receivedNames();
    EXPECT_TRUE(names.contains(QStringLiteral("update_available"))) << names.join(' ').toStdString();
    EXPECT_TRUE(names.contains(QStringLiteral("update_started")));
    EXPECT_FALSE(names.contains(QStringLiteral("update_failed")));
    bool installed = false;
    for (const auto& event : receivedEvents()) {
        if (event.value(QStringLiteral("name")).toString() == QLatin1String("update_installed"))
            installed = event.value(QStringLiteral("props")).toObject().value(QStringLiteral("version")).toString()
                        == QLatin1String("1.0.1");
    }
    EXPECT_TRUE(installed) << names.join(' ').toStdString();
}

TEST_F(UpdateE2E, ALauncherThatCannotBeReplacedOpensTheImageAddress)
{
    // Translocated, and (as root, in a mount namespace of its own) on a
    // read-only mount.
    struct Case {
        const char* name;
        QString under;
        bool readOnly;
    };
    QList<Case> cases{{"translocated", QStringLiteral("AppTranslocation/4F2C/d"), false}};
    if (::geteuid() == 0 && kit::pidNamespaceAvailable())
        cases.append({"read-only mount", QStringLiteral("ro/Applications"), true});
    for (const Case& c : cases) {
        kit::BundleCopy bundle(c.under);
        prepare(bundle);
        QFile::remove(path(QStringLiteral("desktop.log")));
        QFile::remove(support() + QStringLiteral("/game-phase"));
        service.clearRequests();
        server.clearRequests();
        QProcessEnvironment e = env();
        e.insert(QStringLiteral("EXE"), bundle.executable());
        e.insert(QStringLiteral("FOLDER"), QFileInfo(bundle.path()).path());
        e.insert(QStringLiteral("DESKTOP"), path(QStringLiteral("desktop.log")));
        const QString script = QStringLiteral(
            "%1"
            "\"$EXE\" --update-now & app=$!\n"
            "%2"
            "kill -TERM $app; wait $app; echo \"launcher exit $?\"\n")
            .arg(c.readOnly ? QStringLiteral("mount --bind \"$FOLDER\" \"$FOLDER\" && mount -o remount,bind,ro \"$FOLDER\" || exit 3\n")
                            : QString(),
                 waitFor(QStringLiteral("grep -q '^open ' \"$DESKTOP\" 2>/dev/null")));
        const kit::RunResult r = c.readOnly ? kit::runInPidNamespace(script, e)
                                            : kit::run(QStringLiteral("/bin/bash"), {QStringLiteral("-c"), script}, e);
        EXPECT_TRUE(r.out.contains("launcher exit 0")) << c.name << r.out.toStdString() << r.err.toStdString();
        QList<QByteArray> opened;
        for (const QByteArray& line : kit::readFile(path(QStringLiteral("desktop.log"))).split('\n'))
            if (line.startsWith("open "))
                opened << line;
        EXPECT_EQ(opened, QList<QByteArray>{"open " + imageURL().toUtf8()}) << c.name;
        // Back to idle without downloading: never installing, never failed.
        const QStringList states = kit::launcherLogMessages(support()).filter(QStringLiteral("update state: "));
        EXPECT_FALSE(states.isEmpty()) << c.name;
        EXPECT_TRUE(states.filter(QStringLiteral("installing")).isEmpty()) << c.name;
        EXPECT_TRUE(states.filter(QStringLiteral("failed")).isEmpty()) << c.name;
        EXPECT_EQ(server.count("/Corvelle-1.0.1.zip"), 0) << c.name;
        EXPECT_FALSE(receivedNames().contains(QStringLiteral("update_started"))) << c.name;
        EXPECT_TRUE(QDir(path(QStringLiteral("tmp"))).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).isEmpty())
            << c.name;
        QFile::remove(support() + QStringLiteral("/logs/launcher.log"));
    }
}
