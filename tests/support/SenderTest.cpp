// The support sender: who may send, what one report looks like on the
// wire, how the service's answers are judged, and the device reports that
// go out beside the user's without touching the form.

#include "tests/support/SupportFixture.h"

#include "Engine/Engine.h"
#include "Settings.h"
#include "Updates/SupportSender.h"
#include "platform/Hardware.h"
#include "platform/SystemInfo.h"
#include "tests/kit/Coro.h"
#include "tests/kit/Kit.h"
#include "tests/kit/Printers.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>

#include <atomic>
#include <memory>

using namespace supporttest;
using apptest::logMessages;
using apptest::root;

namespace {

const QString kAddress = QStringLiteral("help@example.org");
// The body has no key for a report's origin, so the handlers below tell a device's report by this
// start of its message.
const QString kDeviceHeading = QStringLiteral("Remote Play (sent from the device):\n");

// The body matters as well as the status: a 429 with and without one are judged differently below.
kit::Response answer(int status, const QByteArray& body = {})
{
    kit::Response r;
    r.status = status;
    r.body = body;
    return r;
}

// Fixture over the shared sender. Each test starts with one log to pack and a support address in
// the build; the tests then route an answer, send, wait, and compare the sender's state with what
// the service recorded.
class Sender : public SupportTest {
protected:
    void SetUp() override
    {
        SupportTest::SetUp();
        writeLog(QStringLiteral("mtgo.log"), "game\n");
        setInfo(QStringLiteral("MTGOSupportEmail"), kAddress);
    }
    SupportSender& sender() { return SupportSender::shared(); }
    // Follows the user's report only. A device's report does not change this phase, so tests that
    // wait for one look for its log line instead.
    bool settled() { return kit::spinUntil([&] { return !sender().state().is(SupportSender::Phase::Kind::sending); }); }
    // With no request at that index, value() gives an empty record and so an empty object, and the
    // checks fail without a crash.
    QJsonObject body(int i = 0) { return QJsonDocument::fromJson(service().requests().value(i).body).object(); }
    QString stored() const { return userDefaults().value(QStringLiteral("supportEmail")).toString(); }
    // Each comparison adds 0 or 1, so the sum is the number of matching events.
    int sentEvents() const
    {
        int n = 0;
        for (const QJsonObject& e : queuedEvents())
            n += e.value(QStringLiteral("name")).toString() == QLatin1String("support_sent");
        return n;
    }
};

} // namespace

TEST(SupportAddress, IsJudgedAsAWhole)
{
    // The text is judged as it stands, untrimmed: white space anywhere refuses it, and the part
    // after the @ needs a dot with something on both sides. The no-break space case is written as
    // two literals because a hex escape takes in every hex digit after it, and the b would become
    // part of it.
    const struct {
        const char* text;
        bool valid;
    } cases[] = {
        {"a@b.c", true},
        {"first.last+tag@mail.example.org", true},
        {"a@b", false},
        {"@b.c", false},
        {"a@.c", false},
        {"a@b.", false},
        {"a b@c.d", false},
        {"a@b@c.d", false},
        {"a<b@c.d", false},
        {"a>b@c.d", false},
        {"a,b@c.d", false},
        {"a;b@c.d", false},
        {"a\"b@c.d", false},
        {"a@b.c\n", false},
        {" a@b.c", false},
        {"a\xC2\xA0" "b@c.d", false},        // a no-break space
        {"a@b.c\xE2\x80\x83", false},        // an em space
        {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SupportSender::validEmail(QString::fromUtf8(c.text)), c.valid) << c.text;
}

TEST_F(Sender, OneReportIsOnePostWithExactlyTheKeys)
{
    service().route("/support", answer(200, "{}"));
    Settings::shared().setEnginePreference(WineEngine::rosetta);
    // Both fields get white space around them that must be gone from the body and, for the
    // address, from the stored setting too.
    sender().setEmail(QStringLiteral("  me@example.org \n"));
    sender().setMessage(QStringLiteral("\n  The game froze.  \n"));
    EXPECT_TRUE(sender().canSend());
    ASSERT_TRUE(sender().sendForm());
    EXPECT_TRUE(sender().state().is(SupportSender::Phase::Kind::sending));
    // The phase changes within sendForm() itself, so the form is closed to a second send before
    // any answer has come.
    EXPECT_FALSE(sender().canSend());
    ASSERT_TRUE(settled());
    EXPECT_TRUE(sender().state().is(SupportSender::Phase::Kind::sent));

    ASSERT_EQ(service().requests().size(), 1);
    const kit::RecordedRequest request = service().requests().first();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, "/support");
    EXPECT_EQ(request.headers.value("content-type"), "application/json");
    const QJsonObject b = body();
    QStringList keys = b.keys();
    keys.sort();
    // An exact list: a key added to or dropped from the report has to be changed here too. The zip
    // is there because this one is small; a report whose zip is too large goes without the key.
    EXPECT_EQ(keys, (QStringList{"email", "engine", "id", "lang", "mac", "message", "os", "version", "zip"}));
    EXPECT_EQ(b.value("email").toString(), QStringLiteral("me@example.org"));
    EXPECT_EQ(b.value("message").toString(), QStringLiteral("The game froze."));
    EXPECT_EQ(b.value("version").toString(), QStringLiteral("1.0.0"));
    EXPECT_EQ(b.value("os").toString(), platform::operatingSystemVersionString());
    EXPECT_EQ(b.value("mac").toString(), platform::hardwareDescription().model);
    EXPECT_EQ(b.value("engine").toString(), QStringLiteral("rosetta"));
    EXPECT_EQ(b.value("lang").toString(), QLocale::system().uiLanguages().value(0));
    EXPECT_FALSE(b.value("id").toString().isEmpty());
    // The zip is the capped report.
    const QString zip = root() + QStringLiteral("/sent.zip");
    // The zip travels as base64 text inside the JSON. It is decoded and written to disk because
    // entries() takes a path.
    kit::writeFile(zip, QByteArray::fromBase64(b.value("zip").toString().toLatin1()));
    const QStringList names = entries(zip);
    ASSERT_FALSE(names.isEmpty());
    // The zip holds one top folder. Only the fixed start of its name is checked, and the files are
    // then looked up under whatever the full name is.
    const QString top = names.first().section('/', 0, 0);
    EXPECT_TRUE(top.startsWith(QStringLiteral("Corvelle-report-")));
    EXPECT_TRUE(names.contains(top + QStringLiteral("/logs/mtgo.log")));
    EXPECT_TRUE(names.contains(top + QStringLiteral("/system.txt")));

    EXPECT_EQ(stored(), QStringLiteral("me@example.org"));
    EXPECT_EQ(sentEvents(), 1);
    EXPECT_TRUE(leftInTemp().isEmpty()) << leftInTemp().join(' ').toStdString();
}

// The steps run on one sender and build on each other: the time-out is shortened, then the service
// stopped, then the support address removed, and none of this is undone. A new case that needs a
// live service belongs before the stop.
TEST_F(Sender, TheServiceAnswersAreJudgedByStatusAndError)
{
    const QString noConnection = QStringLiteral(
        "No connection to the server. Check the internet and try again, or save the report to Downloads and e-mail it "
        "to help@example.org.");
    const QString tooMany = QStringLiteral("Too many reports today. Save the report to Downloads and e-mail it to help@example.org.");
    const QString notSent = QStringLiteral(
        "Could not send the report. Try again in a minute, or save it to Downloads and e-mail it to help@example.org.");
    // The connection ends without any answer, so there is no status to judge and it counts as no
    // connection.
    kit::Response closed;
    closed.closeAtOnce = true;
    // Only 200 is a success; 201 and 204 are failures. The error in the body, not the status,
    // makes it "too many reports": a 500 with rate_limited does, while a 429 with no body, another
    // error or plain text does not.
    const struct {
        const char* name;
        kit::Response response;
        QString failure;   // empty: sent
    } cases[] = {
        {"200", answer(200), {}},
        {"201", answer(201), notSent},
        {"204", answer(204), notSent},
        {"429 rate limited", answer(429, R"({"error":"rate_limited"})"), tooMany},
        {"500 rate limited", answer(500, R"({"error":"rate_limited"})"), tooMany},
        {"429 without a body", answer(429), notSent},
        {"429 another error", answer(429, R"({"error":"busy"})"), notSent},
        {"429 not JSON", answer(429, "rate_limited"), notSent},
        {"closed at once", closed, noConnection},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        service().route("/support", c.response);
        // A true result only says that the report was taken on. How it ended is known from the
        // phase once settled() returns.
        ASSERT_TRUE(sender().send(QStringLiteral("me@example.org"), QStringLiteral("text")));
        ASSERT_TRUE(settled());
        if (c.failure.isEmpty()) {
            EXPECT_TRUE(sender().state().is(SupportSender::Phase::Kind::sent));
        } else {
            EXPECT_TRUE(sender().state().is(SupportSender::Phase::Kind::failed));
            EXPECT_EQ(sender().failureText(), c.failure);
        }
    }

    // An answer that never ends is cut off as soon as it passes what an
    // answer of the service may hold, not after it has been taken in whole
    // (what the server got out is that plus the connection's buffers).
    kit::Response endless = answer(500, R"({"error":"rate_limited"} )");
    endless.chunked = true;
    endless.endless = true;
    service().route("/support", endless);
    service().clearRequests();
    ASSERT_TRUE(sender().send(QStringLiteral("me@example.org"), QStringLiteral("text")));
    ASSERT_TRUE(settled());
    EXPECT_EQ(sender().failureText(), notSent);
    // 32 << 20 is 33,554,432 bytes, a generous bound that leaves room for the buffers but that a
    // body read without end would pass.
    EXPECT_LT(service().bodyBytesSent("/support"), 32LL << 20);

    // Silent: given up when nothing has moved for the time-out (made short
    // here; only this answer waits for it).
    SupportSender::setTimeoutForTests(std::chrono::milliseconds(500));
    service().route("/support", kit::Response::hanging());
    ASSERT_TRUE(sender().send(QStringLiteral("me@example.org"), QStringLiteral("text")));
    ASSERT_TRUE(settled());
    EXPECT_EQ(sender().failureText(), noConnection);

    // Refused: nothing listens any more.
    service().stop();
    ASSERT_TRUE(sender().send(QStringLiteral("me@example.org"), QStringLiteral("text")));
    ASSERT_TRUE(settled());
    EXPECT_EQ(sender().failureText(), noConnection);

    // A build without a support address says so without one.
    setInfo(QStringLiteral("MTGOSupportEmail"), std::nullopt);
    ASSERT_TRUE(sender().send(QStringLiteral("me@example.org"), QStringLiteral("text")));
    ASSERT_TRUE(settled());
    EXPECT_EQ(sender().failureText(),
              QStringLiteral("No connection to the server. Check the internet and try again, or save the report to Downloads."));
    // Looks back over all the sends above: the failed ones must have removed their temporary files
    // too.
    EXPECT_TRUE(leftInTemp().isEmpty()) << leftInTemp().join(' ').toStdString();
}

TEST_F(Sender, NothingIsSentWithoutAnAddressATextOrAService)
{
    // Bad address or blank text: no change at all.
    for (const auto& [email, text] : {std::pair{"me@example", "text"}, std::pair{"me@example.org", " \n\t "}}) {
        EXPECT_FALSE(sender().send(QString::fromUtf8(email), QString::fromUtf8(text)));
        EXPECT_TRUE(sender().state().is(SupportSender::Phase::Kind::idle));
    }
    sender().setEmail(QStringLiteral("me@example.org"));
    sender().setMessage(QStringLiteral("   \n"));
    EXPECT_FALSE(sender().canSend());

    // No service address in this build: a failure, and nothing leaves.
    EXPECT_FALSE(sender().send(QStringLiteral("me@example.org"), QStringLiteral("text")));
    EXPECT_TRUE(sender().state().is(SupportSender::Phase::Kind::failed));
    EXPECT_EQ(sender().failureText(), QStringLiteral("Sending is not available in this build."));
    // An attempt that could not start leaves no trace: the address is not remembered and no event
    // is queued.
    EXPECT_TRUE(stored().isEmpty());
    EXPECT_EQ(sentEvents(), 0);
    EXPECT_TRUE(leftInTemp().isEmpty());
}

TEST_F(Sender, LongTextsAndLargeZipsAreCut)
{
    service().route("/support", answer(200));
    // 6000 characters, each a family emoji of several code points.
    const QString family = QString::fromUtf8("\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7");
    QString text;
    // Odd places get the emoji and even ones an x, so a cut that counts code units or code points
    // instead of whole characters ends somewhere else.
    for (int i = 0; i < 6000; ++i)
        text += i % 2 ? family : QStringLiteral("x");
    // Logs that do not compress: more than 8,500,000 bytes of zip even with
    // each log cut to 3,000,000 bytes.
    for (int i = 0; i < 3; ++i)
        writeLog(QStringLiteral("noise-%1.log").arg(i), noise(3'000'000, 77 + i));
    ASSERT_TRUE(sender().send(QStringLiteral("me@example.org"), text));
    ASSERT_TRUE(settled());
    const QJsonObject b = body();
    // The limit is 5000 characters, here 2500 x and 2500 emoji. As left() counts UTF-16 units and
    // an emoji has eight, that is 2500 + 20,000 = 22,500 units.
    EXPECT_EQ(b.value("message").toString(), text.left(2500 + 2500 * family.size()));
    // A zip over the limit is left out whole, key included. The message still goes out, and the
    // report counts as sent.
    EXPECT_FALSE(b.contains("zip"));
    EXPECT_TRUE(sender().state().is(SupportSender::Phase::Kind::sent));
    EXPECT_TRUE(leftInTemp().isEmpty()) << leftInTemp().join(' ').toStdString();
}

// A device's report goes out beside the user's: whatever it is answered,
// the form keeps the user's outcome, and only a log line tells the device's.
TEST_F(Sender, DeviceReportsNeverTouchTheForm)
{
    // The device's answer is held back until the user's report has failed,
    // so that it is the last answer.
    const auto release = std::make_shared<std::atomic<bool>>(false);
    service().setHandler([release](const kit::RecordedRequest& r) {
        const bool device = QJsonDocument::fromJson(r.body).object().value("message").toString().startsWith(kDeviceHeading);
        // The wait has a limit of a minute, so a test that stops early does not leave this answer
        // waiting for good.
        if (device)
            kit::waitUntil([&] { return release->load(); }, 60000);
        // The two reports get opposite answers, so an outcome that lands in the wrong place shows
        // at once.
        return answer(device ? 200 : 500);
    });
    sender().setShown(true);
    ASSERT_TRUE(sender().send(QStringLiteral("me@example.org"), QStringLiteral("my report")));
    // Taken on while the user's report is still in flight: the rule of one report at a time does
    // not hold a device's back.
    ASSERT_TRUE(sender().send(QStringLiteral("device@example.org"), kDeviceHeading + QStringLiteral("it broke"),
                              SupportSender::Origin::device));
    ASSERT_TRUE(settled());
    EXPECT_TRUE(sender().state().is(SupportSender::Phase::Kind::failed));
    *release = true;
    ASSERT_TRUE(kit::spinUntil([&] { return logMessages().contains(QStringLiteral("support: device report sent")); }));
    // The device's success came last and must not turn the user's failure into "sent".
    EXPECT_TRUE(sender().state().is(SupportSender::Phase::Kind::failed));
    EXPECT_TRUE(sender().shown());
    // The user's address is remembered although that report failed, and the device's has not
    // replaced it.
    EXPECT_EQ(stored(), QStringLiteral("me@example.org"));
    EXPECT_EQ(service().requests().size(), 2);

    // Answered 500 itself, the device's report leaves the user's "sent".
    service().setHandler([](const kit::RecordedRequest& r) {
        const bool device = QJsonDocument::fromJson(r.body).object().value("message").toString().startsWith(kDeviceHeading);
        return answer(device ? 500 : 200);
    });
    ASSERT_TRUE(sender().send(QStringLiteral("me@example.org"), QStringLiteral("my report")));
    // The user's report must be over before the device's is sent, so that the 500 is the last
    // answer to arrive.
    ASSERT_TRUE(settled());
    ASSERT_TRUE(sender().send(QStringLiteral("device@example.org"), kDeviceHeading + QStringLiteral("again"),
                              SupportSender::Origin::device));
    ASSERT_TRUE(kit::spinUntil([&] { return logMessages().contains(QStringLiteral("support: device report not sent: the service answered 500")); }));
    EXPECT_TRUE(sender().state().is(SupportSender::Phase::Kind::sent));
    EXPECT_EQ(stored(), QStringLiteral("me@example.org"));

    // Without a reply address or without a service: a log line, nothing else.
    EXPECT_FALSE(sender().send(QString(), QStringLiteral("x"), SupportSender::Origin::device));
    setInfo(QStringLiteral("MTGOServiceURL"), std::nullopt);
    EXPECT_FALSE(sender().send(QStringLiteral("device@example.org"), QStringLiteral("x"), SupportSender::Origin::device));
    // The same refusal for a user's report would set the phase to failed; for a device's it stays
    // as it was.
    EXPECT_TRUE(sender().state().is(SupportSender::Phase::Kind::sent));
    EXPECT_TRUE(logMessages().contains(QStringLiteral("support: device report not sent: this build has no service address")));
    EXPECT_TRUE(logMessages().contains(QStringLiteral("support: device report not sent: no valid reply address or an empty text")));
}

TEST_F(Sender, TheUsersSecondSendWhileOneIsInFlightDoesNothing)
{
    kit::Response slow = answer(200);
    // Half a second keeps the first report in flight while the two calls below are made.
    slow.delayMs = 500;
    service().route("/support", slow);
    ASSERT_TRUE(sender().send(QStringLiteral("me@example.org"), QStringLiteral("first")));
    EXPECT_FALSE(sender().send(QStringLiteral("me@example.org"), QStringLiteral("second")));
    EXPECT_FALSE(sender().sendForm());
    ASSERT_TRUE(settled());
    EXPECT_EQ(service().requests().size(), 1);
    // The refused call must not have replaced the text of the report under way.
    EXPECT_EQ(body().value("message").toString(), QStringLiteral("first"));
    EXPECT_EQ(sentEvents(), 1);
}

TEST_F(Sender, OpeningTheFormPreparesIt)
{
    // No remembered address: the account's, which may be empty.
    Engine::shared().setAccountEmail(QStringLiteral("account@example.org"));
    sender().open();
    EXPECT_TRUE(sender().shown());
    EXPECT_EQ(sender().email(), QStringLiteral("account@example.org"));

    // After a sent report: text emptied, address kept.
    service().route("/support", answer(200));
    sender().setMessage(QStringLiteral("it works now"));
    ASSERT_TRUE(sender().sendForm());
    ASSERT_TRUE(settled());
    // Closed by hand so that the check below can show that openForRemote() raises its own flag and
    // leaves this one down.
    sender().setShown(false);
    sender().openForRemote();
    EXPECT_TRUE(sender().state().is(SupportSender::Phase::Kind::idle));
    // The sent text gives way to a prefix for the user to go on from, and the phase returns to
    // idle.
    EXPECT_EQ(sender().message(), QStringLiteral("Remote Play: "));
    EXPECT_TRUE(sender().shownFromRemote());
    EXPECT_FALSE(sender().shown());
    EXPECT_EQ(SupportSender::savedEmail(), QStringLiteral("account@example.org"));

    // After a failure: text, address and failure stay.
    service().route("/support", answer(500));
    sender().setMessage(QStringLiteral("still broken"));
    ASSERT_TRUE(sender().sendForm());
    ASSERT_TRUE(settled());
    sender().open();
    EXPECT_EQ(sender().message(), QStringLiteral("still broken"));
    EXPECT_TRUE(sender().state().is(SupportSender::Phase::Kind::failed));
    // The prefix is for an emptied form only; a text kept after a failure gets nothing put in
    // front of it.
    sender().openForRemote();
    EXPECT_EQ(sender().message(), QStringLiteral("still broken"));
}
