// The install pipeline in the test program: the download from a real https
// server, the digest check, staging with the real 7zz and cp, and the
// relaunch up to the start of the script (a recording stand-in of bash:
// the script itself is tested on its own). Every failure leaves the
// running bundle as it was and no working folder behind.

#include "tests/updates/UpdatesFixture.h"

#include "Brand.h"
#include "tests/kit/Coro.h"
#include "tests/kit/Kit.h"
#include "tests/kit/ScopedEnv.h"

#include "common/Errors.h"
#include "common/Files.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>

#include <QTemporaryDir>

#include <atomic>
#include <unistd.h>

using namespace updatestest;

namespace {

using Kind = Updater::State::Kind;

// The tests compare these texts whole with the state's message, and the first test also builds the
// recorded reason from them, so a reworded message has to be changed here too.
const QString kDownloadFailed = QStringLiteral("The download failed. Try again later.");
const QString kCheckFailed = QStringLiteral("The downloaded update didn't pass the check and was deleted.");
const QString kOpenFailed = QStringLiteral("Couldn't open the downloaded update.");
const QString kWrongVersion = QStringLiteral("The downloaded update isn't the expected version.");
const QString kCopyFailed = QStringLiteral("Couldn't copy the update. Check free disk space.");

// Everything in a folder, as "path size" lines with link targets.
QStringList treeOf(const QString& folder)
{
    QStringList out;
    // Hidden and System also bring in dot files and links whose target is missing, so such
    // leftovers show up in a comparison.
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QFileInfo info = it.nextFileInfo();
        // QFileInfo::size() follows a link, so a link counts as 0 and is told apart by its target.
        // Contents are not read: a file rewritten at the same size gives the same line.
        out << QStringLiteral("%1 %2 %3").arg(info.filePath()).arg(info.isSymLink() ? 0 : info.size()).arg(info.symLinkTarget());
    }
    // The iterator promises no order; without the sort, two listings of an unchanged folder could
    // differ.
    out.sort();
    return out;
}

// Brings the updater to the point where a release is on offer, which is where each install test
// starts. Tests that need another answer for the image replace the route after offer(), or pass
// route = false.
class Install : public UpdaterTest {
public:
    // Offers the image at version (what the feed says) and installs it.
    void offer(const QString& version, const QString& image, const std::function<void(kit::FeedRelease&)>& change = {},
               bool route = true)
    {
        // The change is made before signing, so a feed with a wrong size or digest still carries a
        // valid signature and the failure comes later, in the install.
        kit::FeedRelease r = releaseOf(version, image);
        if (change)
            change(r);
        serveFeed(signer.feed(r));
        if (route)
            serveImage(image);
        // An ASSERT in here ends only offer(), not the test that called it; the test is marked
        // failed but goes on to its next line.
        ASSERT_TRUE(checkNow());
        ASSERT_TRUE(Updater::shared().available().has_value());
    }
};

} // namespace

TEST_F(Install, EveryFailureEndsWithItsTextOneEventAndNothingLeft)
{
    struct Case {
        const char* name;
        // The fixture is passed in because the table is built once, while each case has to set
        // itself up after the loop's reset().
        std::function<void(Install&)> arrange;   // serves the feed and the image
        QString text;
    };
    // Fills in the version only where a bundle has none, so "{{}}" is one default bundle of the
    // offered version, while a case that names its own version, such as "1.2", keeps it.
    const auto image = [](Install& t, const QString& version, QList<ImageBundle> bundles) {
        for (auto& b : bundles)
            if (b.version.isEmpty())
                b.version = version;
        return t.makeImage(QStringLiteral("Release.zip"), bundles);
    };
    const QList<Case> cases{
        {"status 404", [&](Install& t) {
             // offer() routes the real image, so the 404 has to be set after it.
             t.offer(QStringLiteral("1.2.0"), image(t, QStringLiteral("1.2.0"), {{}}));
             kit::Response missing;
             missing.status = 404;
             t.server->route("/Release.zip", missing);
         }, kDownloadFailed},
        {"a larger length announced", [&](Install& t) {
             // Feed and body agree here; only the announced length is one byte more. The expected
             // text is that of the check, not that of a failed download.
             const QString zip = image(t, QStringLiteral("1.2.0"), {{}});
             t.offer(QStringLiteral("1.2.0"), zip);
             kit::Response r;
             r.bodyFile = zip;
             r.announcedLength = QFileInfo(zip).size() + 1;
             t.server->route("/Release.zip", r);
         }, kCheckFailed},
        {"more bytes than the size arrive", [&](Install& t) {
             const QString zip = image(t, QStringLiteral("1.2.0"), {{}});
             // For an image of n bytes the feed says n - 1, so the last byte is one too many.
             // Without an announced length this can only be noticed by counting what arrives.
             t.offer(QStringLiteral("1.2.0"), zip, [](auto& r) { r.size -= 1; });
             kit::Response r;
             r.bodyFile = zip;
             r.chunked = true;   // no length announced: the bytes count
             t.server->route("/Release.zip", r);
         }, kCheckFailed},
        {"one byte short", [&](Install& t) {
             const QString zip = image(t, QStringLiteral("1.2.0"), {{}});
             // The reverse case: the transfer ends normally after n bytes, but the feed promised n
             // + 1.
             t.offer(QStringLiteral("1.2.0"), zip, [](auto& r) { r.size += 1; });
         }, kCheckFailed},
        {"a different digest", [&](Install& t) {
             // 64 zeros have the length of a SHA-256 digest in hex and the size is left right, so
             // only the comparison of digests can fail.
             t.offer(QStringLiteral("1.2.0"), image(t, QStringLiteral("1.2.0"), {{}}),
                     [](auto& r) { r.sha256 = QStringLiteral("0").repeated(64); });
         }, kCheckFailed},
        {"not an archive", [&](Install& t) {
             // The feed describes this very file, so size and digest pass and the failure comes
             // from unpacking it.
             t.offer(QStringLiteral("1.2.0"), t.makeFile(QStringLiteral("Release.zip"), QByteArray(1200000, 'x')));
         }, kOpenFailed},
        {"no bundle", [&](Install& t) {
             // The content is that of a good bundle; only the name doesn't end in ".app".
             t.offer(QStringLiteral("1.2.0"), image(t, QStringLiteral("1.2.0"), {{QStringLiteral("Test.bundle")}}));
         }, kWrongVersion},
        {"of two bundles the first by name counts", [&](Install& t) {
             // B.app would do by itself and is listed first, but A.app comes first by name and has
             // another identifier. Passing over A.app to find a fitting bundle would make this
             // case succeed.
             t.offer(QStringLiteral("1.2.0"),
                     image(t, QStringLiteral("1.2.0"),
                           {{QStringLiteral("B.app")}, {QStringLiteral("A.app"), QStringLiteral("local.other")}}));
         }, kWrongVersion},
        {"another identifier", [&](Install& t) {
             t.offer(QStringLiteral("1.2.0"),
                     image(t, QStringLiteral("1.2.0"), {{QStringLiteral("Test.app"), QStringLiteral("local.other")}}));
         }, kWrongVersion},
        {"1.2 against 1.2.0", [&](Install& t) {
             // The versions are compared as text: as numbers 1.2 and 1.2.0 could count as equal,
             // but the bundle has to carry exactly the version of the feed.
             t.offer(QStringLiteral("1.2.0"),
                     image(t, QStringLiteral("1.2.0"), {{QStringLiteral("Test.app"), QStringLiteral("local.corvelle.tests"),
                                                         QStringLiteral("1.2")}}));
         }, kWrongVersion},
        {"a link out of the bundle", [&](Install& t) {
             ImageBundle b;
             // From Contents/Resources the three steps up lead to Contents, to the bundle and to
             // the folder around it, so "outside" lies next to the bundle.
             b.links = {{QStringLiteral("Contents/Resources/shared"), QStringLiteral("../../../outside")}};
             t.offer(QStringLiteral("1.2.0"), image(t, QStringLiteral("1.2.0"), {b}));
         }, kOpenFailed},
        {"an absolute link", [&](Install& t) {
             ImageBundle b;
             b.links = {{QStringLiteral("Contents/Resources/passwd"), QStringLiteral("/etc/passwd")}};
             t.offer(QStringLiteral("1.2.0"), image(t, QStringLiteral("1.2.0"), {b}));
         }, kOpenFailed},
        {"a link out through another link", [&](Install& t) {
             // By its names "here/../.." stays in the bundle; followed, it
             // leaves it.
             ImageBundle b;
             // Followed, "here" is Contents itself, so the first ".." gives the bundle and the
             // second the folder around it. Taken as names, "here/.." gives Contents and the next
             // ".." only the bundle.
             b.links = {{QStringLiteral("Contents/here"), QStringLiteral(".")},
                        {QStringLiteral("Contents/up"), QStringLiteral("here/../..")}};
             t.offer(QStringLiteral("1.2.0"), image(t, QStringLiteral("1.2.0"), {b}));
         }, kOpenFailed},
        {"cp failing", [&](Install& t) {
             // The image is made and offered while the real cp is in place; the failing one then
             // meets only the install. The loop puts /bin/cp back before the next case.
             t.offer(QStringLiteral("1.2.0"), image(t, QStringLiteral("1.2.0"), {{}}));
             apptest::tools().add(QStringLiteral("cp"));
             apptest::tools().script(QStringLiteral("cp"), QStringLiteral("exit 1\n"));
         }, kCopyFailed},
    };
    for (const Case& c : cases) {
        reset();
        apptest::tools().useReal(QStringLiteral("/bin/cp"));
        // Taken after reset() and before the case is arranged, so the comparison at the end covers
        // everything the install did to the running bundle.
        const QStringList before = treeOf(testBundle());
        c.arrange(*this);
        ASSERT_TRUE(installAndWait()) << c.name;
        const Updater::State& state = Updater::shared().state();
        EXPECT_EQ(state.kind, Kind::failed) << c.name << " " << state.text().toStdString();
        EXPECT_EQ(state.message, c.text) << c.name;
        const auto failed = events(QStringLiteral("update_failed"));
        ASSERT_EQ(failed.size(), 1) << c.name;
        const QJsonObject props = failed[0].value(QStringLiteral("props")).toObject();
        EXPECT_EQ(props.value(QStringLiteral("version")).toString(), QStringLiteral("1.2.0")) << c.name;
        // The recorded reason is cut to 80 characters. The check's text has 60, and with the 21
        // around it makes 81, so its closing parenthesis is lost; the download's text has 37 and
        // fits whole with 58.
        EXPECT_EQ(props.value(QStringLiteral("reason")).toString(),
                  QStringLiteral("UpdateError(text: \"%1\")").arg(c.text).left(80))
            << c.name;
        EXPECT_EQ(events(QStringLiteral("update_started")).size(), 1) << c.name;
        EXPECT_TRUE(events(QStringLiteral("update_installed")).isEmpty()) << c.name;
        EXPECT_TRUE(workingFolders().isEmpty()) << c.name << " " << workingFolders().join(' ').toStdString();
        EXPECT_EQ(treeOf(testBundle()), before) << c.name;
        // No call of bash means the relaunch was never begun, so the app keeps running after a
        // failure.
        EXPECT_TRUE(apptest::tools().calls(QStringLiteral("bash")).isEmpty()) << c.name;
    }
}

TEST_F(Install, ASuccessfulStagingStartsTheScriptWithTheStagedVersion)
{
    // Links that stay inside the bundle, through other links too, are
    // part of a bundle (a framework's "Versions/Current").
    ImageBundle withLinks{QStringLiteral("Test.app"), QStringLiteral("local.corvelle.tests"), QStringLiteral("1.0.1")};
    // Resources/payload leads to Contents/Current/payload and, as Current is a link to MacOS, ends
    // at Contents/MacOS/payload. Each step stays inside the bundle, so staging has to accept both
    // links.
    withLinks.links = {{QStringLiteral("Contents/Current"), QStringLiteral("MacOS")},
                       {QStringLiteral("Contents/Resources/payload"), QStringLiteral("../Current/payload")}};
    const QString zip = makeImage(QStringLiteral("Release.zip"), {withLinks});
    // The image waits until the test lets it go.
    std::atomic<bool> gate{false};
    // The handler blocks while the test goes on, so the two run on different threads and the gate
    // has to be atomic. The limit on the wait keeps a test that ends early from holding the server
    // for ever.
    server->setHandler([&](const kit::RecordedRequest& request) {
        kit::Response r;
        if (request.path != "/Release.zip") {
            r.status = 404;
            return r;
        }
        kit::waitUntil([&] { return gate.load(); }, 60000);
        r.bodyFile = zip;
        return r;
    });
    // The handler answers for the image, so offer() must not route it as well.
    offer(QStringLiteral("1.0.1"), zip, {}, false);
    const QStringList before = treeOf(testBundle());
    Updater& updater = Updater::shared();
    updater.install();
    // install() returns before the image has arrived. Waiting for the request makes sure that the
    // install has chosen its release before the feed changes below.
    ASSERT_TRUE(kit::spinUntil([&] { return requests("/Release.zip") == 1; }));
    EXPECT_EQ(updater.state().kind, Kind::downloading);

    // Meanwhile a forced check finds a newer release: the one being staged
    // is still the one that is installed.
    serveFeed(signer.feed(releaseOf(QStringLiteral("1.0.2"), zip)));
    ASSERT_TRUE(checkNow());
    EXPECT_EQ(updater.available()->version, QStringLiteral("1.0.2"));
    EXPECT_EQ(updater.state().kind, Kind::downloading);
    gate = true;
    // The call of bash is the last step of the install, so once it is recorded the staged copy and
    // the events can be examined.
    ASSERT_TRUE(kit::spinUntil([] { return !apptest::tools().calls(QStringLiteral("bash")).isEmpty(); }));
    EXPECT_EQ(updater.state().kind, Kind::installing);

    const auto calls = apptest::tools().calls(QStringLiteral("bash"));
    ASSERT_EQ(calls.size(), 1);
    // With "bash -c" the first word after the script becomes $0. The script therefore gets the
    // running bundle as $1, the staged copy as $2, the place for the old bundle as $3, the
    // program's name as $4 and the process id as $5; the order is part of the contract with the
    // script.
    const QStringList expected{apptest::tools().path() + QStringLiteral("/bash"),
                               QStringLiteral("-c"),
                               Updater::relaunchScript(),
                               QStringLiteral("corvelle-update"),
                               testBundle(),
                               apptest::root() + QStringLiteral("/.Corvelle-update.app"),
                               testBundle() + QStringLiteral(".old"),
                               QFileInfo(QCoreApplication::applicationFilePath()).fileName(),
                               QString::number(::getpid())};
    EXPECT_EQ(calls[0].argv, expected);

    // The staged copy is the image's bundle; the running one is untouched;
    // the working folder is gone.
    const QString staged = Updater::stagedBundlePath(testBundle());
    // The version is read from the copy on disk, since available() already names 1.0.2 by now.
    EXPECT_EQ(Brand::readInfoStrings(staged + QStringLiteral("/Contents/Info.plist"))
                  .value_or(QHash<QString, QString>())
                  .value(QStringLiteral("CFBundleShortVersionString")),
              QStringLiteral("1.0.1"));
    EXPECT_EQ(QFileInfo(staged + QStringLiteral("/Contents/MacOS/payload")).size(), 1100000);
    // The link has to arrive as a link and still lead to the payload: a copy that replaced it with
    // the file's content would pass the size check but not isSymLink().
    const QFileInfo linked(staged + QStringLiteral("/Contents/Resources/payload"));
    EXPECT_TRUE(linked.isSymLink());
    EXPECT_EQ(linked.size(), 1100000);   // followed through the second link
    EXPECT_EQ(treeOf(testBundle()), before);
    EXPECT_TRUE(workingFolders().isEmpty());
    // The event carries the version that was staged, not the newer one now on offer.
    const auto installed = events(QStringLiteral("update_installed"));
    ASSERT_EQ(installed.size(), 1);
    EXPECT_EQ(installed[0].value(QStringLiteral("props")).toObject().value(QStringLiteral("version")).toString(),
              QStringLiteral("1.0.1"));
    EXPECT_EQ(events(QStringLiteral("update_started")).size(), 1);
    EXPECT_TRUE(events(QStringLiteral("update_failed")).isEmpty());
    // A second install while installing changes nothing.
    updater.install();
    EXPECT_EQ(updater.state().kind, Kind::installing);
}

TEST_F(Install, ProgressNeverPassesOneAndReachesTheMainThreadAtMostTenTimesASecond)
{
    const QString zip = makeImage(QStringLiteral("Release.zip"), {{QStringLiteral("Test.app"), QStringLiteral("local.corvelle.tests"),
                                                                     QStringLiteral("1.0.1")}});
    offer(QStringLiteral("1.0.1"), zip, {}, false);
    // No length announced: progress is measured against the feed's size.
    kit::Response slow;
    slow.bodyFile = zip;
    slow.chunked = true;
    // One image size per second makes the transfer last about a second, long enough for several
    // progress steps.
    slow.bytesPerSecond = QFileInfo(zip).size();
    server->route("/Release.zip", slow);

    QList<double> progress;
    Updater& updater = Updater::shared();
    // Only the states of the download are collected; the later change to installing would
    // otherwise add an entry that is no progress.
    QObject::connect(&updater, &Updater::stateChanged, &updater, [&] {
        if (updater.state().kind == Kind::downloading)
            progress << updater.state().progress;
    });
    // The clock starts before the install, so it also covers the forced check and the staging.
    // That makes the limit below looser, never stricter.
    QElapsedTimer timer;
    timer.start();
    ASSERT_TRUE(installAndWait());
    const double seconds = timer.elapsed() / 1000.0;
    ASSERT_EQ(updater.state().kind, Kind::installing) << updater.state().text().toStdString();
    // Besides the first and the last value at least one in between is needed, or the rate and the
    // order would hardly be tested.
    ASSERT_GE(progress.size(), 3);
    EXPECT_EQ(progress.first(), 0.0);
    for (qsizetype i = 1; i < progress.size(); ++i) {
        EXPECT_GE(progress[i], progress[i - 1]);
        EXPECT_LE(progress[i], 1.0);
    }
    EXPECT_EQ(progress.last(), 1.0);
    // The 3 leaves room for entries outside the steady rate, such as the 0.0 at the start and the
    // 1.0 at the end. A run of 1.2 seconds may have up to 15 entries.
    EXPECT_LE(progress.size(), 10 * seconds + 3);
}

TEST_F(Install, AStalledOrOverlongTransferFailsAndLeavesNothing)
{
    const QString zip = makeImage(QStringLiteral("Release.zip"), {{QStringLiteral("Test.app"), QStringLiteral("local.corvelle.tests"),
                                                                     QStringLiteral("1.0.1")}});
    // Each case makes one limit short and leaves the other far out of reach, so it is clear which
    // of the two ended the transfer.
    struct Case {
        const char* name;
        std::chrono::milliseconds idle, total;
        kit::Response answer;
    };
    kit::Response stalls;
    stalls.bodyFile = zip;
    // 4096 bytes arrive and then nothing more, so the idle limit has to work in the middle of a
    // body and not just before its first byte.
    stalls.stallAfter = 4096;
    kit::Response slow;
    slow.bodyFile = zip;
    // Bytes keep coming, so the idle limit isn't reached. After 800 ms about 80000 bytes are
    // through, and an image larger than that is cut off by the total limit.
    slow.bytesPerSecond = 100000;
    const QList<Case> cases{{"nothing arrives", std::chrono::milliseconds(400), std::chrono::seconds(3600), stalls},
                            {"too long in all", std::chrono::seconds(60), std::chrono::milliseconds(800), slow}};
    for (const Case& c : cases) {
        reset();
        offer(QStringLiteral("1.0.1"), zip);
        server->route("/Release.zip", c.answer);
        Updater::setDownloadLimits(c.idle, c.total);
        const bool ended = installAndWait();
        // The limits belong to the class and outlast the test. They are put back before the
        // ASSERT, which would otherwise leave the short ones to later tests when it fails.
        Updater::setDownloadLimits(std::chrono::seconds(60), std::chrono::seconds(3600));
        ASSERT_TRUE(ended) << c.name;
        EXPECT_EQ(Updater::shared().state().message, kDownloadFailed) << c.name;
        EXPECT_TRUE(workingFolders().isEmpty()) << c.name;
    }
}

// The install's own forced check meets a feed that trickles for ever: the
// check gives up at its deadline, and the install goes on with the release
// already on offer instead of staying at "downloading(0)".
TEST_F(Install, AFeedThatNeverEndsHoldsTheInstallOnlyUntilTheCheckDeadline)
{
    const QString zip = makeImage(QStringLiteral("Release.zip"), {{QStringLiteral("Test.app"), QStringLiteral("local.corvelle.tests"),
                                                                     QStringLiteral("1.0.1")}});
    offer(QStringLiteral("1.0.1"), zip);
    // The release is already on offer from a complete feed; only the check that the install makes
    // itself meets this answer. At 40 bytes a second about 60 bytes are there when the 1.5 seconds
    // are over.
    kit::Response trickle;
    trickle.body = signer.feed(releaseOf(QStringLiteral("1.0.1"), zip)).body();
    trickle.endless = true;
    trickle.bytesPerSecond = 40;
    server->route(feedPath.toUtf8(), trickle);
    Updater::setFeedDeadline(std::chrono::milliseconds(1500));
    const bool ended = installAndWait();
    // Set back before the ASSERT, so that a failure here doesn't leave the short deadline to later
    // tests.
    Updater::setFeedDeadline(std::chrono::milliseconds(0));
    ASSERT_TRUE(ended);
    EXPECT_EQ(Updater::shared().state().kind, Kind::installing) << Updater::shared().state().text().toStdString();
    // One request comes from offer() and one from the install, so the check that timed out isn't
    // repeated. The image is still fetched once.
    EXPECT_EQ(requests(feedPath.toUtf8()), 2);
    EXPECT_EQ(requests("/Release.zip"), 1);
}

TEST_F(Install, ABundleThatCannotBeReplacedInPlaceSendsTheUserToTheImage)
{
    // Puts a readable Info.plist at the path, so a refusal comes from where the bundle stands or
    // what it is called and not from a missing plist.
    const auto bundleAt = [](const QString& path) {
        QDir().mkpath(path + QStringLiteral("/Contents"));
        QFile::copy(testBundle() + QStringLiteral("/Contents/Info.plist"), path + QStringLiteral("/Contents/Info.plist"));
        return path;
    };
    const QString places = apptest::root() + QStringLiteral("/places");
    // The suffix counts in its exact case, so "Test.APP" is refused. The path under /Volumes lies
    // outside the test's own folder and is only named, not created.
    const struct {
        QString path;
        bool replaceable;
    } cases[] = {
        {bundleAt(places + QStringLiteral("/Applications/Test.app")), true},
        {bundleAt(places + QStringLiteral("/AppTranslocation/X1/d/Test.app")), false},
        {bundleAt(places + QStringLiteral("/Applications/Test.bundle")), false},
        {bundleAt(places + QStringLiteral("/Applications/Test.APP")), false},
        {QStringLiteral("/Volumes/Corvelle/Test.app"), false},
    };
    for (const auto& c : cases) {
        // Brand is reset after the variable is set, so each round looks at its own path; the
        // variable lasts until the end of the round.
        kit::ScopedEnv bundle("CORVELLE_BUNDLE", QFile::encodeName(c.path));
        Brand::resetForTests();
        EXPECT_EQ(Updater::shared().canInstall(), c.replaceable) << c.path.toStdString();
    }

    // Translocated: nothing is downloaded, the address opens in the browser,
    // no event is recorded and the state goes back to idle.
    kit::ScopedEnv bundle("CORVELLE_BUNDLE", QFile::encodeName(cases[1].path));
    reset();
    const QString zip = makeImage(QStringLiteral("Release.zip"), {{QStringLiteral("Test.app"), QStringLiteral("local.corvelle.tests"),
                                                                     QStringLiteral("1.0.1")}});
    // The image is served as usual, so the zero requests below show that it wasn't asked for.
    offer(QStringLiteral("1.0.1"), zip);
    Updater::shared().install();
    ASSERT_TRUE(kit::spinUntil([] { return Updater::shared().state().kind == Kind::idle; }));
    // The line is compared up to its line break, so a longer address that merely starts the same
    // doesn't count.
    EXPECT_TRUE(kit::readFile(apptest::root() + QStringLiteral("/desktop.log"))
                    .contains("open " + server->url(QStringLiteral("/Release.zip"), QStringLiteral("localhost")).toUtf8() + '\n'));
    EXPECT_EQ(requests("/Release.zip"), 0);
    EXPECT_TRUE(events(QStringLiteral("update_started")).isEmpty());
    EXPECT_TRUE(events(QStringLiteral("update_failed")).isEmpty());
    EXPECT_TRUE(workingFolders().isEmpty());
    QDir(places).removeRecursively();
}

TEST_F(Install, StagingRemovesItsWorkingFolderOnEveryFailure)
{
    // The mount point cannot be made: something already stands there.
    const QString work = tempFolder() + QStringLiteral("/corvelle-update-TEST");
    QDir().mkpath(work);
    const QString image = makeImage(QStringLiteral("Release.zip"), {{QStringLiteral("Test.app"), QStringLiteral("local.corvelle.tests"),
                                                                       QStringLiteral("1.0.1")}});
    // stage() gets the image's path and no folder, so the folder the image lies in is the working
    // folder it has to remove.
    QFile::copy(image, work + QStringLiteral("/Corvelle.dmg"));
    kit::writeFile(work + QStringLiteral("/mnt"), "in the way");
    Updater::Release release;
    release.version = QStringLiteral("1.0.1");
    // A file named "mnt" keeps a folder of that name from being made. The error has to reach the
    // caller, and the working folder has to be gone all the same.
    EXPECT_THROW(Updater::stage(work + QStringLiteral("/Corvelle.dmg"), release), common::SystemError);
    EXPECT_FALSE(QFileInfo::exists(work));
}

TEST_F(Install, StagingNeverWritesThroughOrIntoWhatStandsAtTheStagedPath)
{
    const QString image = makeImage(QStringLiteral("Release.zip"), {{QStringLiteral("Test.app"), QStringLiteral("local.corvelle.tests"),
                                                                       QStringLiteral("1.0.1")}});
    Updater::Release release;
    release.version = QStringLiteral("1.0.1");
    const QString staged = Updater::stagedBundlePath(testBundle());
    const QString victim = apptest::root() + QStringLiteral("/victim");
    const struct {
        const char* name;
        std::function<void()> arrange;
    } cases[] = {
        {"a link to another folder", [&] {
             QDir().mkpath(victim + QStringLiteral("/Contents"));
             kit::writeFile(victim + QStringLiteral("/Contents/keep"), "keep");
             QFile::link(victim, staged);
         }},
        {"a dangling link", [&] { QFile::link(apptest::root() + QStringLiteral("/nowhere"), staged); }},
        {"a leftover copy", [&] {
             QDir().mkpath(staged + QStringLiteral("/Contents/Old"));
             kit::writeFile(staged + QStringLiteral("/Contents/Old/stale"), "stale");
             QFile::link(victim, staged + QStringLiteral("/Contents/link-out"));
         }},
    };
    for (const auto& c : cases) {
        QDir(victim).removeRecursively();
        common::removePath(staged);   // never through a link the last case left
        QDir().mkpath(victim + QStringLiteral("/Contents"));
        kit::writeFile(victim + QStringLiteral("/Contents/keep"), "keep");
        c.arrange();
        const QString work = tempFolder() + QStringLiteral("/corvelle-update-STAGE");
        // stage() removes the working folder at its end, so each case makes a new one and copies
        // the image into it again.
        QDir().mkpath(work);
        QFile::copy(image, work + QStringLiteral("/Corvelle.dmg"));
        ASSERT_EQ(Updater::stage(work + QStringLiteral("/Corvelle.dmg"), release), staged) << c.name;
        // A real folder holding exactly the image's bundle; what a link
        // pointed at is untouched.
        EXPECT_FALSE(QFileInfo(staged).isSymLink()) << c.name;
        // The full list is compared, so a leftover "Old" or "link-out" fails as much as a missing
        // entry does.
        EXPECT_EQ(QDir(staged + QStringLiteral("/Contents")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
                  (QStringList{QStringLiteral("Info.plist"), QStringLiteral("MacOS")}))
            << c.name;
        EXPECT_EQ(kit::readFile(victim + QStringLiteral("/Contents/keep")), "keep") << c.name;
        // This is where the plist would land if the copy had gone through the link; "keep" alone
        // wouldn't show such an added file.
        EXPECT_FALSE(QFileInfo::exists(victim + QStringLiteral("/Contents/Info.plist"))) << c.name;
        EXPECT_FALSE(QFileInfo::exists(work)) << c.name;
    }
    QDir(victim).removeRecursively();
}

TEST(UpdaterDigest, SizeFirstThenTheDigest)
{
    QTemporaryDir dir;
    const QString file = dir.path() + QStringLiteral("/image");
    // 5 << 20 is 5242880 bytes, and the "b" stands at 4194304, the first byte of the second read.
    // A digest that stopped after one read would not match.
    QByteArray data(5 << 20, 'a');   // more than one 4 MiB read
    data[4 << 20] = 'b';
    kit::writeFile(file, data);
    const QString sha = QStringLiteral("%1").arg(QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex()));
    EXPECT_TRUE(Updater::matches(file, sha, data.size()));
    // The digest is right in both calls, so a difference of one byte in the size is enough to
    // refuse the file.
    EXPECT_FALSE(Updater::matches(file, sha, data.size() + 1));
    EXPECT_FALSE(Updater::matches(file, sha, data.size() - 1));
    // The comparison is by exact case, so a digest in capitals is refused even though it stands
    // for the same bytes.
    EXPECT_FALSE(Updater::matches(file, sha.toUpper(), data.size()));
    EXPECT_FALSE(Updater::matches(file, QStringLiteral("0").repeated(64), data.size()));
    // A file that can't be read is an error of the system and must not come back as false, which
    // would look like a download that failed the check.
    EXPECT_THROW(Updater::matches(dir.path() + QStringLiteral("/missing"), sha, data.size()), common::SystemError);
}

TEST_F(Install, ASystemErrorIsShownAsTheSystemDescribesItAndRecordedWithItsErrno)
{
    const QString zip = makeImage(QStringLiteral("Release.zip"), {{QStringLiteral("Test.app"), QStringLiteral("local.corvelle.tests"),
                                                                     QStringLiteral("1.0.1")}});
    offer(QStringLiteral("1.0.1"), zip);
    // The temporary folder is a file: the working folder cannot be made.
    const QString notAFolder = apptest::root() + QStringLiteral("/not-a-folder");
    kit::writeFile(notAFolder, "file");
    // Set only after the release is on offer, so that just the install meets the unusable folder.
    // The variable is restored at the end of the test.
    kit::ScopedEnv temp("TMPDIR", QFile::encodeName(notAFolder));
    ASSERT_TRUE(installAndWait());
    const Updater::State& state = Updater::shared().state();
    EXPECT_EQ(state.kind, Kind::failed);
    // The folder's name ends in a part that changes, so the message is compared by its start and
    // its end and not as a whole.
    EXPECT_TRUE(state.message.startsWith(QStringLiteral("Could not create ") + notAFolder + QStringLiteral("/corvelle-update-")))
        << state.message.toStdString();
    EXPECT_TRUE(state.message.endsWith(QStringLiteral(": Not a directory"))) << state.message.toStdString();
    const auto failed = events(QStringLiteral("update_failed"));
    ASSERT_EQ(failed.size(), 1);
    const QString reason = failed[0].value(QStringLiteral("props")).toObject().value(QStringLiteral("reason")).toString();
    // The event names the errno with its number before the message, so the cause survives when a
    // long path is cut off at 80 characters.
    EXPECT_TRUE(reason.startsWith(QStringLiteral("SystemError(ENOTDIR 20: Could not create "))) << reason.toStdString();
    EXPECT_LE(reason.size(), 80);
    // The working folder is made before the image is asked for, so this failure costs no download.
    EXPECT_EQ(requests("/Release.zip"), 0);
    QFile::remove(notAFolder);
}

TEST_F(Install, AFailedInstallStaysFailedUntilAnotherReleaseIsOffered)
{
    const QString zip = makeImage(QStringLiteral("Release.zip"), {{QStringLiteral("Test.app"), QStringLiteral("local.corvelle.tests"),
                                                                     QStringLiteral("1.0.1")}});
    offer(QStringLiteral("1.0.1"), zip);
    kit::Response missing;
    missing.status = 404;
    server->route("/Release.zip", missing);
    ASSERT_TRUE(installAndWait());
    Updater& updater = Updater::shared();
    ASSERT_EQ(updater.state().kind, Kind::failed);
    // The feed is unchanged, so this check finds the same release, and the failed state with its
    // message stays visible.
    ASSERT_TRUE(checkNow());
    EXPECT_EQ(updater.state().kind, Kind::failed);
    // Only the notes differ, and the version stays 1.0.1. That already counts as another release,
    // so comparing versions alone would leave the updater in the failed state.
    kit::FeedRelease noted = releaseOf(QStringLiteral("1.0.1"), zip);
    noted.notes = QStringLiteral("Fixed");
    serveFeed(signer.feed(noted));
    ASSERT_TRUE(checkNow());
    EXPECT_EQ(updater.state().kind, Kind::idle);
}
