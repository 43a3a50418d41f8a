// The written review's upload and the review site's page.

#include "tests/support/SupportFixture.h"

#include "Updates/ReviewPrompt.h"
#include "tests/kit/Coro.h"
#include "tests/kit/Kit.h"
#include "tests/kit/Printers.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>

using namespace supporttest;
using apptest::logMessages;
using apptest::root;

namespace {

using Kind = ReviewPrompt::Sending::Kind;

// Fixture over the one shared prompt. As that object outlives a test, it is reset on both sides of
// each one, and the tests judge a send by the prompt's state, the requests the service recorded
// and the queued events.
class Review : public SupportTest {
protected:
    void SetUp() override
    {
        SupportTest::SetUp();
        ReviewPrompt::resetForTests();
    }
    void TearDown() override
    {
        ReviewPrompt::resetForTests();
        SupportTest::TearDown();
    }
    ReviewPrompt& prompt() { return ReviewPrompt::shared(); }
    // True as soon as the kind is anything but sending, so it says that an attempt is over, not
    // how it ended; the callers check the outcome themselves.
    bool settled() { return kit::spinUntil([&] { return prompt().sending().kind != Kind::sending; }); }
    QList<QJsonObject> sentEvents() const
    {
        QList<QJsonObject> out;
        for (const QJsonObject& e : queuedEvents())
            if (e.value(QStringLiteral("name")).toString() == QLatin1String("review_sent"))
                out << e;
        return out;
    }
};

kit::Response answer(int status)
{
    kit::Response r;
    r.status = status;
    return r;
}

} // namespace

TEST_F(Review, AcceptedReviewIsSentOnceAndCounted)
{
    service().route("/review", answer(200));
    prompt().rate(2);
    // 3001 characters whose 3000th begins an emoji of several code points.
    const QString family = QString::fromUtf8("\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA6");
    // The emoji is one character to a reader but five UTF-16 units, so this text is 3001
    // characters and 3005 units long. A cut at 3000 units would split the emoji; the expected cut
    // keeps 2999 + 5 = 3004 units and drops only the b.
    const QString text = QString(2999, QLatin1Char('a')) + family + QStringLiteral("b");
    // The white space must go before the cut is made: the three characters in front would
    // otherwise use up part of the 3000.
    prompt().setReviewText(QStringLiteral("  \n") + text + QStringLiteral("\n"));
    prompt().setReviewName(QStringLiteral("   "));
    prompt().setReviewPublish(true);
    prompt().sendReview();
    EXPECT_EQ(prompt().sending().kind, Kind::sending);
    prompt().sendReview();   // in flight: nothing more
    ASSERT_TRUE(settled());

    // One request for two calls of sendReview(). It has to be an ASSERT, as first() below needs a
    // list that is not empty.
    ASSERT_EQ(service().requests().size(), 1);
    const kit::RecordedRequest r = service().requests().first();
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/review");
    EXPECT_EQ(r.headers.value("content-type"), "application/json");
    const QJsonObject b = QJsonDocument::fromJson(r.body).object();
    QStringList keys = b.keys();
    keys.sort();
    // The list is compared whole, so an added key fails as well as a missing one. The blank name
    // still has its key, with an empty value.
    EXPECT_EQ(keys, (QStringList{"id", "lang", "name", "publish", "stars", "text", "version"}));
    EXPECT_EQ(b.value("text").toString(), QString(2999, QLatin1Char('a')) + family);
    EXPECT_EQ(b.value("name").toString(), QString());
    EXPECT_EQ(b.value("stars").toInt(), 2);
    EXPECT_EQ(b.value("publish").toBool(), true);
    EXPECT_EQ(b.value("version").toString(), QStringLiteral("1.0.0"));
    EXPECT_EQ(b.value("lang").toString(), QLocale::system().uiLanguages().value(0));

    EXPECT_EQ(prompt().sending().kind, Kind::sent);
    EXPECT_TRUE(prompt().handled());
    EXPECT_TRUE(prompt().reviewText().isEmpty());
    const QList<QJsonObject> sent = sentEvents();
    ASSERT_EQ(sent.size(), 1);
    // Comparing the whole object also shows that neither the text nor the name gets into the
    // event.
    EXPECT_EQ(sent.first().value("props").toObject(), (QJsonObject{{"stars", 2}, {"publish", true}}));
}

TEST_F(Review, FailuresKeepTheTextForAnotherTry)
{
    prompt().rate(1);
    // A blank review sends nothing.
    prompt().setReviewText(QStringLiteral(" \n "));
    prompt().sendReview();
    EXPECT_EQ(prompt().sending().kind, Kind::idle);

    // No service in this build.
    prompt().setReviewText(QStringLiteral("Too slow."));
    // One character over the limit; the last request below must carry 60.
    prompt().setReviewName(QString(61, QLatin1Char('n')));
    // This failure is set before sendReview() returns, so there is nothing to wait for.
    prompt().sendReview();
    EXPECT_EQ(prompt().sending(), (ReviewPrompt::Sending{Kind::failed, QStringLiteral("Sending is not available in this build.")}));

    // A 201 fails just like a 500, although it is a success status in HTTP. The hanging answer
    // stands last so that the short time-out is not in force for the others.
    const struct {
        const char* name;
        kit::Response response;
        QString failure;
    } cases[] = {
        {"201", answer(201), QStringLiteral("Could not send. Try again in a minute.")},
        {"500", answer(500), QStringLiteral("Could not send. Try again in a minute.")},
        {"hanging", kit::Response::hanging(), QStringLiteral("No connection to the server. Check the internet and try again.")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the silent server waits for the time-out, made short here.
        if (c.response.hang)
            ReviewPrompt::setTimeoutForTests(std::chrono::milliseconds(500));
        service().route("/review", c.response);
        prompt().sendReview();
        ASSERT_TRUE(settled());
        EXPECT_EQ(prompt().sending(), (ReviewPrompt::Sending{Kind::failed, c.failure}));
        EXPECT_EQ(prompt().reviewText(), QStringLiteral("Too slow."));
        EXPECT_FALSE(prompt().handled());
    }
    EXPECT_EQ(QJsonDocument::fromJson(service().requests().last().body).object().value("name").toString(),
              QString(60, QLatin1Char('n')));
    EXPECT_TRUE(sentEvents().isEmpty());
}

TEST_F(Review, TheReviewSiteIsOpenedWhenTheBuildNamesIt)
{
    const QString record = root() + QStringLiteral("/desktop.log");
    QFile::remove(record);
    prompt().rate(5);
    prompt().openTrustpilot();
    EXPECT_TRUE(kit::readFile(record).isEmpty());
    EXPECT_TRUE(logMessages().contains(QStringLiteral("review: this build names no review site")));
    EXPECT_FALSE(prompt().shown());

    setInfo(QStringLiteral("MTGOReviewHost"), QStringLiteral("reviews.example.com"));
    setInfo(QStringLiteral("MTGOWebDomain"), QStringLiteral("corvelle.example"));
    prompt().openTrustpilot();
    // The address is the review host, "/evaluate/" and the web domain. The whole record is
    // compared, so the earlier call must have left no line in it.
    EXPECT_EQ(kit::readFile(record), "open https://reviews.example.com/evaluate/corvelle.example\n");

    // Anything but a plain host name is not made into an address.
    for (const char* bad : {"corvelle.example/../x", "a b", "x?y", "evil@host", ""}) {
        setInfo(QStringLiteral("MTGOWebDomain"), QString::fromUtf8(bad));
        EXPECT_EQ(ReviewPrompt::trustpilot(), std::nullopt) << bad;
    }
}
