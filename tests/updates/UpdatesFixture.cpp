/*
 * Gives updater tests a loopback feed and image server, a usage-event service and a bundle to
 * update, all under the folder of apptest::root(). SetUp points the environment at them and starts
 * both servers, then reset() writes their addresses into the bundle's Info.plist. A test usually
 * builds an image, describes it with releaseOf, serves feed and image, and then calls checkNow or
 * installAndWait. The certificate authority is shared by the tests of a process, while the servers
 * live for one test.
 */
#include "tests/updates/UpdatesFixture.h"

#include "Brand.h"
#include "Settings.h"
#include "common/Files.h"
#include "tests/kit/BundleCopy.h"
#include "tests/kit/Coro.h"
#include "tests/kit/Kit.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRandomGenerator>

#include <unistd.h>

namespace updatestest {

namespace {

struct Shared {
    std::unique_ptr<kit::TestCA> ca;
};
Shared& shared()
{
    static Shared s;
    return s;
}

// Filled in 32-bit words, so size has to be a multiple of four: 1100000 bytes are exactly 275000
// words.
QByteArray randomBytes(qsizetype size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator::global()->fillRange(reinterpret_cast<quint32*>(bytes.data()), size / 4);
    return bytes;
}

} // namespace

// Made on the first call and kept until the process ends, so the reference stays good from test to
// test.
const kit::TestCA& testCA()
{
    auto& s = shared();
    if (!s.ca)
        s.ca = std::make_unique<kit::TestCA>(apptest::root() + QStringLiteral("/ca"));
    return *s.ca;
}

QString tempFolder()
{
    return apptest::root() + QStringLiteral("/tmp");
}

QString testBundle()
{
    return apptest::root() + QStringLiteral("/Test.app");
}

void UpdaterTest::SetUp()
{
    ASSERT_TRUE(signer.ok());
    ASSERT_TRUE(testCA().ok());
    // Needed for each test, as TearDown removes the folder with all its contents.
    QDir().mkpath(tempFolder());
    qputenv("TMPDIR", QFile::encodeName(tempFolder()));
    qputenv("CORVELLE_TEST_CA", QFile::encodeName(testCA().caFile()));
    qputenv("CORVELLE_BUNDLE", QFile::encodeName(testBundle()));
    server = std::make_unique<kit::HttpTestServer>(testCA());
    service = std::make_unique<kit::HttpTestServer>();
    // The service never takes the events: they stay in the queue, where the
    // tests read them, however soon the launcher's flush runs.
    service->setHandler([](const kit::RecordedRequest&) {
        kit::Response r;
        r.status = 503;
        return r;
    });
    apptest::tools().useReal(QStringLiteral("/usr/bin/7zz"));
    apptest::tools().useReal(QStringLiteral("/bin/cp"));
    // Unlike 7zz and cp, bash is not the real one: its recorded calls show installAndWait that the
    // relaunch script was reached.
    apptest::tools().add(QStringLiteral("bash"));
    reset();
}

void UpdaterTest::TearDown()
{
    // Nothing under way may outlive the servers.
    Updater::resetForTests();
    server.reset();
    service.reset();
    QDir(tempFolder()).removeRecursively();
    // A call left on record would end the next test's installAndWait before its install had got
    // anywhere.
    QFile::remove(apptest::tools().path() + QStringLiteral("/bash.calls"));
    common::removePath(Updater::stagedBundlePath(testBundle()));
    qunsetenv("CORVELLE_TEST_CA");
    // The settings store is written now, while its folder exists, not at
    // the program's end after the folder has gone.
    Settings::resetForTests();
}

// Needs both servers running, since their addresses go into the plist. Brand is reset last, once
// the plist holds the new values.
void UpdaterTest::reset()
{
    apptest::freshStart();
    const QString plist = testBundle() + QStringLiteral("/Contents/Info.plist");
    kit::setUpdateFeed(plist, signer.publicKey(), server->url(feedPath));
    kit::setInfoString(plist, QStringLiteral("MTGOServiceURL"), service->url());
    Brand::resetForTests();
}

QString UpdaterTest::makeImage(const QString& name, const QList<ImageBundle>& bundles)
{
    const QString content = apptest::root() + QStringLiteral("/image-content");
    // Leftovers of an interrupted run would otherwise be zipped into this image.
    QDir(content).removeRecursively();
    for (const ImageBundle& b : bundles) {
        const QString contents = content + QLatin1Char('/') + b.name + QStringLiteral("/Contents");
        QDir().mkpath(contents + QStringLiteral("/MacOS"));
        kit::writeFile(contents + QStringLiteral("/Info.plist"),
                       QStringLiteral("<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>"
                                      "<key>CFBundleIdentifier</key><string>%1</string>"
                                      "<key>CFBundleShortVersionString</key><string>%2</string>"
                                      "</dict></plist>")
                           .arg(b.identifier, b.version)
                           .toUtf8());
        // Random bytes hardly compress, so each bundle adds about 1.1 MB to the zip as well.
        kit::writeFile(contents + QStringLiteral("/MacOS/payload"), randomBytes(1100000));
        for (const auto& [at, target] : b.links) {
            const QString link = content + QLatin1Char('/') + b.name + QLatin1Char('/') + at;
            QDir().mkpath(QFileInfo(link).path());
            // The target is stored as given and need not exist, so links may be relative, dangling
            // or lead through other links.
            EXPECT_EQ(::symlink(QFile::encodeName(target).constData(), QFile::encodeName(link).constData()), 0) << link.toStdString();
        }
    }
    const QString image = apptest::root() + QStringLiteral("/images/") + name;
    QDir().mkpath(QFileInfo(image).path());
    EXPECT_TRUE(kit::zipFolder(content, image));
    QDir(content).removeRecursively();
    return image;
}

QString UpdaterTest::makeFile(const QString& name, const QByteArray& bytes)
{
    const QString path = apptest::root() + QStringLiteral("/images/") + name;
    QDir().mkpath(QFileInfo(path).path());
    kit::writeFile(path, bytes);
    return path;
}

// The address uses only the file name, as serveImage's route does: images/a/x.zip is offered as
// /x.zip, so images served together need different names.
kit::FeedRelease UpdaterTest::releaseOf(const QString& version, const QString& image) const
{
    return kit::FeedRelease::forFile(version, server->url(QLatin1Char('/') + QFileInfo(image).fileName(), QStringLiteral("localhost")),
                                     image);
}

void UpdaterTest::serveFeed(const kit::FeedDocument& feed)
{
    kit::Response r;
    r.body = feed.body();
    r.headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("application/json")));
    server->route(feedPath.toUtf8(), r);
}

void UpdaterTest::serveImage(const QString& image)
{
    kit::Response r;
    r.bodyFile = image;
    server->route('/' + QFileInfo(image).fileName().toUtf8(), r);
}

bool UpdaterTest::checkNow()
{
    return kit::await(Updater::shared().check(true));
}

// Waits for whichever comes first: failure, a return to idle, or the call to bash. True doesn't
// tell which, so the test has to look at the state or the calls itself.
bool UpdaterTest::installAndWait()
{
    Updater& updater = Updater::shared();
    updater.install();
    return kit::spinUntil([&] {
        return updater.state().kind == Updater::State::Kind::failed || updater.state().kind == Updater::State::Kind::idle
               || !apptest::tools().calls(QStringLiteral("bash")).isEmpty();
    });
}

QList<QJsonObject> UpdaterTest::events(const QString& name) const
{
    return kit::queuedEvents(apptest::support(), name);
}

// Hidden and system entries count too, so an empty list means that nothing with this prefix is
// left.
QStringList UpdaterTest::workingFolders() const
{
    return QDir(tempFolder()).entryList({QStringLiteral("corvelle-update-*")},
                                        QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
}

} // namespace updatestest
