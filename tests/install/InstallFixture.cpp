/*
 * Sets up and clears the world of one installation test: the payload and MacOS folders of a test
 * bundle, a few environment variables and a fake clock installed for the length of the test.
 * useService() points the bundle's Info.plist at a loopback server, and TearDown() writes the
 * saved text back. drive() joins the two kinds of time, as scripts run in real time while the
 * launcher follows the fake clock.
 */
#include "tests/install/InstallFixture.h"

#include "Brand.h"
#include "tests/kit/Coro.h"
#include "tests/kit/BundleCopy.h"
#include "tests/kit/Kit.h"

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>

namespace installtest {

namespace {

// Read once per process by the launcher, before the first test: this
// program counts as Apple silicon, where the engine is a setting.
const bool g_appleSilicon = [] {
    qputenv("CORVELLE_HOST_ARCH", "arm64");
    qputenv("CORVELLE_ROSETTA", "1");
    return true;
}();

QString infoPlist()
{
    return apptest::root() + QStringLiteral("/Test.app/Contents/Info.plist");
}

// Info.plist as it was before the first useService() of the process. Empty means nothing was
// changed yet, so TearDown() has nothing to put back.
QByteArray g_plainPlist;

} // namespace

QString payloadDir()
{
    return apptest::root() + QStringLiteral("/Test.app/Contents/Resources/payload");
}

QString macosDir()
{
    return apptest::root() + QStringLiteral("/Test.app/Contents/MacOS");
}

void writeScript(const QString& name, const QByteArray& body)
{
    kit::writeFile(payloadDir() + QLatin1Char('/') + name, "#!/bin/bash\n" + body, true);
}

void copyBuiltPayload()
{
    const QString built = kit::bundleDir() + QStringLiteral("/Contents/Resources/payload");
    QDir().mkpath(payloadDir());
    QDirIterator it(built, QDir::Files);
    while (it.hasNext()) {
        const QString from = it.next();
        const QString to = payloadDir() + QLatin1Char('/') + it.fileName();
        // QFile::copy() refuses to overwrite, so a file of that name has to go first.
        QFile::remove(to);
        QFile::copy(from, to);
    }
}

void InstallTest::SetUp()
{
    ASSERT_TRUE(g_appleSilicon);
    apptest::freshStart();
    QDir(payloadDir()).removeRecursively();
    QDir(macosDir()).removeRecursively();
    QDir().mkpath(payloadDir());
    qputenv("CORVELLE_NOTIFY_STANDIN", QFile::encodeName(apptest::root() + QStringLiteral("/notify")));
    kit::writeFile(apptest::root() + QStringLiteral("/notify"), "status=2\n");
    Clock::install(&clock);
}

void InstallTest::TearDown()
{
    // The clock is a member of this fixture, so it must be uninstalled before the fixture is
    // destroyed.
    Clock::install(nullptr);
    if (!g_plainPlist.isEmpty())
        kit::writeFile(infoPlist(), g_plainPlist);
    Brand::resetForTests();
    service.reset();
}

void InstallTest::useService()
{
    service = std::make_unique<kit::HttpTestServer>();
    service->route("/events", kit::Response::hanging());
    if (g_plainPlist.isEmpty())
        g_plainPlist = kit::readFile(infoPlist());
    QByteArray plist = g_plainPlist;
    plist.replace("</dict>", "<key>MTGOServiceURL</key><string>" + service->url().toUtf8() + "/</string></dict>");
    kit::writeFile(infoPlist(), plist);
    Brand::resetForTests();
}

QList<QJsonObject> InstallTest::events(const QString& name) const
{
    return kit::queuedEvents(apptest::support(), name);
}

bool InstallTest::drive(const std::function<bool()>& done, int realMs)
{
    QElapsedTimer t;
    t.start();
    while (!done()) {
        // The limit counts real time, not the fake clock. done() is asked once more because it may
        // have come true since the loop condition was tested.
        if (t.elapsed() > realMs)
            return done();
        kit::spin(20);
        clock.advance(std::chrono::milliseconds(500));
    }
    return true;
}

} // namespace installtest
