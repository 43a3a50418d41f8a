#pragma once
// The updater's component tests: the launcher's test environment (a support
// folder, settings store and a test bundle, see tests/app/AppFixture.h)
// with TMPDIR inside it, an https server whose authority CORVELLE_TEST_CA
// trusts, a web service that receives the usage events, a feed signer whose
// public key and "localhost" as download domain are in the test bundle's
// Info.plist, and release images made at test time.

#include "tests/app/AppFixture.h"
#include "tests/kit/FeedSigner.h"
#include "tests/kit/HttpTestServer.h"
#include "tests/kit/TestCA.h"

#include "Updates/Updater.h"

#include <gtest/gtest.h>

#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <memory>

namespace updatestest {

// The test authority of the test program (made once, in the test root).
const kit::TestCA& testCA();
// The test program's temporary folder (TMPDIR).
QString tempFolder();
// The test bundle (CORVELLE_BUNDLE).
QString testBundle();

// A bundle inside a release image.
struct ImageBundle {
    QString name = QStringLiteral("Test.app");
    QString identifier = QStringLiteral("local.corvelle.tests");
    QString version{};
    // Symbolic links in the bundle: its path in the bundle, the target as
    // written.
    QList<QPair<QString, QString>> links{};
};

class UpdaterTest : public ::testing::Test {
public:
    void SetUp() override;
    void TearDown() override;

    // Forgets the shared models and the support folder, points the test
    // bundle's Info.plist at the feed and the service again.
    void reset();

    // A zip image holding the bundles (each with its Info.plist and a file
    // of random bytes, so that the image is over 1 MB), or the given bytes.
    QString makeImage(const QString& name, const QList<ImageBundle>& bundles);
    QString makeFile(const QString& name, const QByteArray& bytes);
    // A release of the image served at /<file name>, on "localhost".
    kit::FeedRelease releaseOf(const QString& version, const QString& image) const;
    void serveFeed(const kit::FeedDocument& feed);
    void serveImage(const QString& image);

    // A forced check, to its end.
    bool checkNow();
    // Starts install() and waits until it has failed (or, when the relaunch
    // stand-in is called, started the script).
    bool installAndWait();
    // The recorded usage events of that name.
    QList<QJsonObject> events(const QString& name) const;
    // Working folders left in TMPDIR.
    QStringList workingFolders() const;
    // How many requests the https server saw for the path.
    int requests(const QByteArray& path) const { return server->count(path); }

    kit::FeedSigner signer;
    std::unique_ptr<kit::HttpTestServer> server;   // https: the feed and the images
    std::unique_ptr<kit::HttpTestServer> service;  // http: the usage events
    QString feedPath = QStringLiteral("/feed.json");
};

} // namespace updatestest
