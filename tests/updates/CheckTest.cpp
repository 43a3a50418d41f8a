// The feed check against a real https server: the rules by which a feed is
// accepted (each bad feed changes nothing and leads to no image request),
// the signed minimum, the offer and its event, when a check fetches at
// all, and the TLS trust of the test authority.

#include "tests/updates/UpdatesFixture.h"

#include "Brand.h"
#include "Clock.h"
#include "Settings.h"
#include "tests/kit/BundleCopy.h"
#include "tests/kit/Coro.h"
#include "tests/kit/Kit.h"
#include "tests/kit/ScopedEnv.h"

#include <QDir>
#include <QFile>

using namespace updatestest;

namespace {

// Holds one release that passes every rule. The tests copy it and change one thing at a time, so
// the outcome can be put down to that change.
class FeedCheck : public UpdaterTest {
protected:
    void SetUp() override
    {
        // Runs first because the address below is built from the base fixture's server.
        UpdaterTest::SetUp();
        good.version = QStringLiteral("1.0.1");
        good.url = server->url(QStringLiteral("/Release.zip"), QStringLiteral("localhost"));
        // 64 lower-case hexadecimal digits, the form of a SHA-256 digest. No image has to match
        // it, since these tests stop at the offer.
        good.sha256 = QStringLiteral("5").repeated(64);
        good.size = 1500000;
    }

    // A stored minimum that any accepted feed without one would clear.
    void storeMinimum(const QString& minimum)
    {
        userDefaults().setValue(QStringLiteral("requiredMinVersion"), minimum);
        // Drops the current updater so that the next one starts from the value just stored.
        Updater::resetForTests();
    }

    kit::FeedRelease good;
};

// Standard alphabet with padding: a 64-byte signature becomes 88 characters ending in "==". The
// malformed signatures below are made from this form.
QString base64(const QByteArray& bytes)
{
    return QString::fromLatin1(bytes.toBase64());
}

} // namespace

TEST_F(FeedCheck, EveryBadFeedChangesNothingAndRequestsNoImage)
{
    const auto signedFor = [this](kit::FeedRelease release) { return signer.feed(release); };
    // Changes the release before signing. The signature then fits the altered values, and a
    // refusal can only come from the rule under test.
    const auto withRelease = [this, signedFor](const std::function<void(kit::FeedRelease&)>& change) {
        kit::FeedRelease r = good;
        change(r);
        return signedFor(r);
    };
    // Changes the finished document after signing. The old signature stays in place unless the
    // case sets another, which suits wrong types and damaged signatures.
    const auto withFeed = [this, signedFor](const std::function<void(kit::FeedDocument&)>& change) {
        kit::FeedDocument d = signedFor(good);
        change(d);
        return d;
    };
    // The message covers version, digest and size. The address is not part of it, so the cases
    // about hosts and schemes carry a valid signature and must be refused by the address rules
    // alone.
    const QByteArray goodMessage = kit::FeedSigner::releaseMessage(good.version, good.sha256, QString::number(good.size));
    // The notes alone fill the cap, so the rest of the JSON takes the body over it.
    QByteArray padding(Updater::kFeedCap, 'n');

    struct Case {
        const char* name;
        kit::FeedDocument feed;
        int status = 200;
        QByteArray rawBody{}; // served instead of the feed when set
        bool endless = false; // the body repeats for ever
    };
    // The two size limits are themselves outside the range: 1000000 and 2000000000 are refused
    // here, while 1000001 and 1999999999 are accepted in the next test.
    const QList<Case> cases{
        {"digest with upper-case letters",
         withRelease([](auto& r) { r.sha256 = QStringLiteral("A").repeated(64); })},
        {"size 1000000", withRelease([](auto& r) { r.size = 1000000; })},
        {"size 2000000000", withRelease([](auto& r) { r.size = 2000000000; })},
        {"size as a string", withFeed([this](auto& d) {
             // The number would be in range and the signature is made over the same digits, so
             // only the JSON type is wrong.
             d.set(QStringLiteral("size"), QStringLiteral("1000001"));
             d.set(QStringLiteral("sig"), base64(signer.sign(kit::FeedSigner::releaseMessage(
                                               good.version, good.sha256, QStringLiteral("1000001")))));
         })},
        {"size 1e400", withFeed([](auto& d) { d.setRaw(QStringLiteral("size"), "1e400"); })},
        {"version 7", withRelease([](auto& r) { r.version = QStringLiteral("7"); })},
        {"version of five numbers", withRelease([](auto& r) { r.version = QStringLiteral("1.2.3.4.5"); })},
        {"version with a line feed", withRelease([](auto& r) { r.version = QStringLiteral("1.2.3\n"); })},
        {"host xlocalhost", withRelease([this](auto& r) {
             // Ends in "localhost" without a dot before it. A bare suffix comparison would let it
             // through, whereas cdn.localhost is a real subdomain and is accepted below.
             r.url = server->url(QStringLiteral("/Release.zip"), QStringLiteral("xlocalhost"));
         })},
        // The host as the feed writes it, not as an address parser
        // normalises it.
        {"host in upper case", withRelease([this](auto& r) {
             r.url = server->url(QStringLiteral("/Release.zip"), QStringLiteral("LOCALHOST"));
         })},
        {"host with a soft hyphen", withRelease([this](auto& r) {
             // Host name processing drops U+00AD, so a parsed address would show plain
             // "localhost". The rule has to look at the text before that happens.
             r.url = server->url(QStringLiteral("/Release.zip"), QStringLiteral("local\u00ADhost"));
         })},
        {"http address", withRelease([this](auto& r) {
             r.url = QString(server->url(QStringLiteral("/Release.zip"), QStringLiteral("localhost"))).replace(
                 QStringLiteral("https:"), QStringLiteral("http:"));
         })},
        {"upper-case scheme", withRelease([this](auto& r) {
             // URL parsers turn the scheme into lower case, so this too is visible only in the
             // text of the feed.
             r.url = QString(server->url(QStringLiteral("/Release.zip"), QStringLiteral("localhost"))).replace(
                 QStringLiteral("https:"), QStringLiteral("HTTPS:"));
         })},
        {"unpadded signature", withFeed([&](auto& d) {
             // Leaves 86 of the 88 characters. QByteArray::fromBase64 accepts that by default and
             // would return the full signature, so the encoding needs a stricter look than
             // decoding gives.
             d.set(QStringLiteral("sig"), base64(signer.sign(goodMessage)).remove(QLatin1Char('=')));
         })},
        {"wrapped signature", withFeed([&](auto& d) {
             // A line feed in the middle of the text, which a lenient decoder skips; the bytes
             // behind it are the correct signature.
             d.set(QStringLiteral("sig"), base64(signer.sign(goodMessage)).insert(60, QLatin1Char('\n')));
         })},
        {"63-byte signature", withFeed([&](auto& d) {
             // 63 bytes encode to 84 characters with no padding. The text is proper Base64 and
             // only the decoded length is wrong.
             d.set(QStringLiteral("sig"), base64(signer.sign(goodMessage).left(63)));
         })},
        {"65-byte signature", withFeed([&](auto& d) {
             // 65 bytes also encode to 88 characters, the same as 64, so the length of the text
             // cannot tell them apart. The first 64 bytes are a valid signature, which must not be
             // enough.
             d.set(QStringLiteral("sig"), base64(signer.sign(goodMessage) + '\0'));
         })},
        {"signature over another size", withFeed([&](auto& d) {
             // A well-formed signature from the right key, but over 1500001 while the feed says
             // 1500000.
             d.set(QStringLiteral("sig"), base64(signer.sign(kit::FeedSigner::releaseMessage(
                                               good.version, good.sha256, QString::number(good.size + 1)))));
         })},
        {"signature missing", withFeed([](auto& d) { d.remove(QStringLiteral("sig")); })},
        {"body over the cap", withRelease([&](auto& r) { r.notes = QString::fromLatin1(padding); })},
        {"status 404", signedFor(good), 404},
        {"status 500 with an endless body", {}, 500, "<html><body>Internal Server Error</body></html>\n", true},
        {"JSON that is not an object", {}, 200, "[" + signedFor(good).body() + "]"},
        {"not JSON", {}, 200, "version=1.0.1"},
    };
    for (const Case& c : cases) {
        reset();
        // The minimum is the witness: accepting the feed would clear it, so finding 0.9 afterwards
        // shows that the feed was dropped as a whole. It is below the running version and so
        // requires no update by itself.
        storeMinimum(QStringLiteral("0.9"));
        // Makes the request count below that of this case alone.
        server->clearRequests();
        kit::Response r;
        r.status = c.status;
        // The raw body wins when there is one; cases that set it leave the feed empty or use it
        // only to build the text.
        r.body = c.rawBody.isEmpty() ? c.feed.body() : c.rawBody;
        r.endless = c.endless;
        server->route(feedPath.toUtf8(), r);
        // True means that the check ran to its end, not that the feed was accepted; it holds for
        // each bad feed here.
        ASSERT_TRUE(checkNow()) << c.name;
        Updater& updater = Updater::shared();
        EXPECT_FALSE(updater.available().has_value()) << c.name;
        // Looked at both in the updater and in the stored settings, since a change to just one of
        // them would surface only after a restart.
        EXPECT_EQ(updater.minVersion().value_or(QString()), QStringLiteral("0.9")) << c.name;
        EXPECT_EQ(userDefaults().value(QStringLiteral("requiredMinVersion")).toString(), QStringLiteral("0.9")) << c.name;
        EXPECT_EQ(updater.state().text(), QStringLiteral("idle")) << c.name;
        EXPECT_TRUE(events(QStringLiteral("update_available")).isEmpty()) << c.name;
        updater.install();   // nothing on offer: no pipeline
        // One request in total, the feed itself: no second try after an error status and no
        // download from install().
        EXPECT_EQ(server->requests().size(), 1) << c.name;
        EXPECT_EQ(requests("/Release.zip"), 0) << c.name;
    }

    // The same feed as it should be is accepted: the stored minimum goes,
    // the release is offered.
    reset();
    storeMinimum(QStringLiteral("0.9"));
    serveFeed(signer.feed(good));
    ASSERT_TRUE(checkNow());
    ASSERT_TRUE(Updater::shared().available().has_value());
    // An accepted feed that names no minimum removes the old one, from memory and from the
    // settings.
    EXPECT_FALSE(Updater::shared().minVersion().has_value());
    EXPECT_FALSE(userDefaults().contains(QStringLiteral("requiredMinVersion")));
}

TEST_F(FeedCheck, AcceptedFeedsAndTheirRelease)
{
    // Resets first, so an offer from an earlier feed cannot pass for this one's. A check that does
    // not complete also gives nullopt, which the callers see as no offer.
    const auto offered = [this](const kit::FeedDocument& feed) -> std::optional<Updater::Release> {
        reset();
        serveFeed(feed);
        if (!checkNow())
            return std::nullopt;
        return Updater::shared().available();
    };

    // A fraction is dropped before the range check and for the message.
    kit::FeedDocument fractional = signer.feed(good);
    // Written raw to get an unquoted fraction into the JSON. It counts as 1000001, which is in
    // range, and the signature is made over that whole number.
    fractional.setRaw(QStringLiteral("size"), "1000001.9");
    fractional.set(QStringLiteral("sig"), base64(signer.sign(kit::FeedSigner::releaseMessage(good.version, good.sha256,
                                                                                            QStringLiteral("1000001")))));
    auto release = offered(fractional);
    ASSERT_TRUE(release.has_value());
    EXPECT_EQ(release->size, 1000001);

    // The range's ends; a subdomain of the download domain; notes that are
    // not text count as absent.
    for (const qint64 size : {qint64(1000001), qint64(1999999999)}) {
        kit::FeedRelease r = good;
        r.size = size;
        release = offered(signer.feed(r));
        ASSERT_TRUE(release.has_value()) << size;
        EXPECT_EQ(release->size, size);
    }
    // The markup in the notes must arrive unchanged: the check hands the text on as it is.
    kit::FeedRelease sub = good;
    sub.url = server->url(QStringLiteral("/Release.zip"), QStringLiteral("cdn.localhost"));
    sub.notes = QStringLiteral("<b>Faster</b> start");
    release = offered(signer.feed(sub));
    ASSERT_TRUE(release.has_value());
    EXPECT_EQ(release->url.host(), QStringLiteral("cdn.localhost"));
    EXPECT_EQ(release->notes.value_or(QString()), QStringLiteral("<b>Faster</b> start"));
    EXPECT_EQ(release->version, QStringLiteral("1.0.1"));
    EXPECT_EQ(release->sha256, good.sha256);
    kit::FeedDocument numberNotes = signer.feed(good);
    // Set after signing without a new signature. The notes are outside the signed message, so the
    // feed stays valid and only the notes are lost.
    numberNotes.setRaw(QStringLiteral("notes"), "5");
    release = offered(numberNotes);
    ASSERT_TRUE(release.has_value());
    EXPECT_FALSE(release->notes.has_value());

    // Redirects are followed while they stay https; the answer at the end
    // must be 200.
    const kit::HttpTestServer plain;
    // Serves the redirect at the feed's address and a good feed at /moved.json, then returns what
    // is on offer. The outcome depends only on where the Location header points.
    const auto redirectTo = [this](const QString& location) {
        reset();
        kit::Response r;
        r.status = 302;
        r.headers.append(qMakePair(QByteArray("Location"), location.toUtf8()));
        server->route(feedPath.toUtf8(), r);
        kit::Response moved;
        moved.body = signer.feed(good).body();
        server->route("/moved.json", moved);
        EXPECT_TRUE(checkNow());
        return Updater::shared().available();
    };
    EXPECT_TRUE(redirectTo(server->url(QStringLiteral("/moved.json"))).has_value());
    EXPECT_FALSE(redirectTo(plain.url(QStringLiteral("/moved.json"))).has_value());
    // No route exists for this path, so the chain stays on https but does not end in 200.
    EXPECT_FALSE(redirectTo(server->url(QStringLiteral("/missing.json"))).has_value());

    // Another key's signature is no signature.
    const kit::FeedSigner stranger;
    EXPECT_FALSE(offered(stranger.feed(good)).has_value());
    // The check asks with the launcher's name and version.
    EXPECT_EQ(server->requests().constLast().headers.value("user-agent"), "Corvelle/" + Brand::version().toUtf8());
}

TEST_F(FeedCheck, TheSignedMinimumFollowsEveryFeed)
{
    // A case may alter the release before signing, the document after it, or both, which is why
    // change takes the two of them.
    struct Case {
        const char* name;
        std::function<void(kit::FeedRelease&, kit::FeedDocument&)> change;
        std::optional<QString> minimum;   // expected after the check
    };
    // A minimum may equal the offered release but not exceed it: 1.0.2 against a release of 1.0.1
    // could not be met by installing the offer, and it is ignored.
    const QList<Case> cases{
        {"equal to the release", [](auto& r, auto&) { r.minVersion = r.version; }, QStringLiteral("1.0.1")},
        {"older than the release", [](auto& r, auto&) { r.minVersion = QStringLiteral("1.0.0"); }, QStringLiteral("1.0.0")},
        {"newer than the release", [](auto& r, auto&) { r.minVersion = QStringLiteral("1.0.2"); }, std::nullopt},
        {"badly signed", [this](auto& r, auto& d) {
             r.minVersion = QStringLiteral("1.0.1");
             // The right key and the right kind of message, but for 1.0.0, while the feed claims
             // 1.0.1.
             d.set(QStringLiteral("sig_min"), base64(signer.sign(kit::FeedSigner::minimumMessage(r.version, QStringLiteral("1.0.0")))));
         }, std::nullopt},
        {"signed with the release tag", [this](auto& r, auto& d) {
             r.minVersion = QStringLiteral("1.0.1");
             // A genuine signature over the release message. It must not count for the minimum, so
             // a signature made for one purpose cannot serve the other.
             d.set(QStringLiteral("sig_min"), base64(signer.sign(kit::FeedSigner::releaseMessage(r.version, r.sha256,
                                                                                                  QString::number(r.size)))));
         }, std::nullopt},
        {"without its signature", [](auto& r, auto& d) {
             r.minVersion = QStringLiteral("1.0.1");
             d.remove(QStringLiteral("sig_min"));
         }, std::nullopt},
        {"of one number", [](auto& r, auto&) { r.minVersion = QStringLiteral("1"); }, std::nullopt},
        {"absent", [](auto&, auto&) {}, std::nullopt},
    };
    for (const Case& c : cases) {
        // Each case runs without and with a stored minimum. The second run shows that a refused
        // minimum also clears the old one and does not leave 0.9 in force.
        for (const char* stored : {"", "0.9"}) {
            reset();
            if (*stored) {
                userDefaults().setValue(QStringLiteral("requiredMinVersion"), QLatin1String(stored));
                Updater::resetForTests();
            }
            kit::FeedRelease r = good;
            // The change runs twice. The first pass puts minVersion into the release before it is
            // signed, with this scratch document taking the edits meant for the feed. The second
            // pass makes those edits on the signed document; what it does to the release no longer
            // matters.
            kit::FeedDocument probe;
            c.change(r, probe);
            kit::FeedDocument d = signer.feed(r);
            c.change(r, d);
            serveFeed(d);
            ASSERT_TRUE(checkNow()) << c.name;
            Updater& updater = Updater::shared();
            // The release is offered either way.
            ASSERT_TRUE(updater.available().has_value()) << c.name;
            // Compares optionals, so a minimum that should be absent fails the test when it is
            // present with any value.
            EXPECT_EQ(updater.minVersion(), c.minimum) << c.name << " stored " << stored;
            if (c.minimum)
                EXPECT_EQ(userDefaults().value(QStringLiteral("requiredMinVersion")).toString(), *c.minimum) << c.name;
            else
                EXPECT_FALSE(userDefaults().contains(QStringLiteral("requiredMinVersion"))) << c.name;
            // Running 1.0.0: a minimum of 1.0.1 is a required update.
            EXPECT_EQ(updater.mustUpdate(), c.minimum == QStringLiteral("1.0.1")) << c.name;
        }
    }
}

TEST_F(FeedCheck, AnOfferIsRecordedOnceAndReplacedByAnyChange)
{
    serveFeed(signer.feed(good));
    ASSERT_TRUE(checkNow());
    // The same feed again: the offer has not changed, so no second event is queued.
    ASSERT_TRUE(checkNow());
    EXPECT_EQ(events(QStringLiteral("update_available")).size(), 1);
    // value(0) gives an empty object if there is no event, so the comparison fails without an
    // invalid access.
    EXPECT_EQ(events(QStringLiteral("update_available")).value(0).value(QStringLiteral("props")).toObject().value(
                  QStringLiteral("version")).toString(),
              QStringLiteral("1.0.1"));

    // Same version, digest and size with new notes: that alone makes it a different offer and
    // brings a second event.
    kit::FeedRelease noted = good;
    noted.notes = QStringLiteral("Now with notes");
    serveFeed(signer.feed(noted));
    ASSERT_TRUE(checkNow());
    EXPECT_EQ(events(QStringLiteral("update_available")).size(), 2);
    EXPECT_EQ(Updater::shared().available()->notes.value_or(QString()), QStringLiteral("Now with notes"));

    // A release that is not newer is not offered, and the earlier offer stays.
    kit::FeedRelease same = good;
    // Equal to the running version, the boundary case of a release that is not newer.
    same.version = Brand::version();
    serveFeed(signer.feed(same));
    ASSERT_TRUE(checkNow());
    EXPECT_EQ(Updater::shared().available()->version, QStringLiteral("1.0.1"));
    // Unless the simulation asks for it; simulate(none) takes the offer away.
    ASSERT_TRUE(kit::await(Updater::shared().simulate(Updater::Simulation::optional)));
    EXPECT_EQ(Updater::shared().available()->version, Brand::version());
    ASSERT_TRUE(kit::await(Updater::shared().simulate(Updater::Simulation::none)));
    EXPECT_FALSE(Updater::shared().available().has_value());
}

TEST_F(FeedCheck, UnforcedChecksFetchAtMostEveryTenMinutes)
{
    // The clock is a local object, so it must be uninstalled before the test returns; that happens
    // once the timed part is done.
    FakeClock clock;
    Clock::install(&clock);
    serveFeed(signer.feed(good));
    Updater& updater = Updater::shared();
    ASSERT_TRUE(kit::await(updater.check(false)));
    EXPECT_EQ(server->count(feedPath.toUtf8()), 1);
    // Exactly 600 seconds later is still inside the interval, so the count stays at 1.
    clock.advance(std::chrono::seconds(600));
    ASSERT_TRUE(kit::await(updater.check(false)));
    EXPECT_EQ(server->count(feedPath.toUtf8()), 1);
    // A forced check ignores the interval and fetches at once.
    ASSERT_TRUE(kit::await(updater.check(true)));
    EXPECT_EQ(server->count(feedPath.toUtf8()), 2);
    // Now 1201 seconds after the first fetch and 601 after the forced one, so an unforced check
    // fetches again.
    clock.advance(std::chrono::seconds(601));
    ASSERT_TRUE(kit::await(updater.check(false)));
    EXPECT_EQ(server->count(feedPath.toUtf8()), 3);
    Clock::install(nullptr);

    // Without a feed address nothing is ever sent.
    reset();
    // The empty value is seen only after the Brand reset on the next line.
    kit::setInfoString(testBundle() + QStringLiteral("/Contents/Info.plist"), QStringLiteral("MTGOUpdateFeedURL"), QString());
    Brand::resetForTests();
    server->clearRequests();
    // With no address the check still completes and reports true.
    ASSERT_TRUE(checkNow());
    EXPECT_TRUE(server->requests().isEmpty());
}

TEST_F(FeedCheck, TheTestAuthorityIsAddedNeverInPlaceOfVerification)
{
    // Each refusal on a server of its own: Qt keeps a host's connection,
    // with the TLS configuration it was made with, for the next request.
    const kit::TestCA other(apptest::root() + QStringLiteral("/other-ca"), QStringLiteral("Other Test CA"));
    ASSERT_TRUE(other.ok());
    const struct {
        const char* name;
        std::optional<QByteArray> ca;
    } refusals[] = {
        {"no test authority: only the system's", std::nullopt},
        {"another authority", QFile::encodeName(other.caFile())},
    };
    for (const auto& c : refusals) {
        // The server shows a certificate from the right test authority in both rounds. What varies
        // is the authority the client is told to trust, so each refusal comes from the client's
        // side.
        kit::HttpTestServer elsewhere(testCA());
        kit::Response feed;
        feed.body = signer.feed(good).body();
        elsewhere.route(feedPath.toUtf8(), feed);
        kit::setInfoString(testBundle() + QStringLiteral("/Contents/Info.plist"), QStringLiteral("MTGOUpdateFeedURL"),
                           elsewhere.url(feedPath));
        Brand::resetForTests();
        // Set before the check and restored at the end of each round, so one case's setting does
        // not reach the next or the final check below.
        kit::ScopedEnv ca("CORVELLE_TEST_CA", c.ca);
        // A refused handshake also ends the check normally; the lack of an offer and the request
        // count of zero carry the result.
        ASSERT_TRUE(checkNow()) << c.name;
        EXPECT_FALSE(Updater::shared().available().has_value()) << c.name;
        EXPECT_EQ(elsewhere.count(feedPath.toUtf8()), 0) << c.name;   // no request got through the handshake
    }
    // With its own authority the feed is read.
    reset();
    // Relies on the reset having put the feed address back to the fixture's own server, since the
    // loop moved it to servers that no longer exist.
    serveFeed(signer.feed(good));
    ASSERT_TRUE(checkNow());
    EXPECT_TRUE(Updater::shared().available().has_value());
}
