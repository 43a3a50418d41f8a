// The Remote Play ticket from the web service, checked over TLS against
// the test authority, and the account address that comes with it.

#include "tests/remote/RemoteFixture.h"

#include "Analytics.h"
#include "Brand.h"
#include "Engine/Engine.h"
#include "RemoteBeta/RemoteHelper.h"
#include "tests/kit/Coro.h"
#include "tests/kit/Kit.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonDocument>
#include <QSignalSpy>

using namespace remotetest;

namespace {

// Runs the Remote Play ticket request against a local TLS test server and judges it by the
// optional ticket that comes back, the account address and the line in the launcher log. Some
// tests ask Engine directly through askTicket; others clear RemoteHelper's test ticket source and
// start the helper, so that the same request runs as part of a start. A route has to be set before
// the request it is meant to answer. The log and the recorded requests pile up over a test, so
// loops that check exact contents clear both before each case.
class Ticket : public RemoteTest {
protected:
    void TearDown() override
    {
        // The time-out is static on Engine and would outlive the test that set it.
        Engine::setTicketTimeoutForTests(std::nullopt);
        RemoteTest::TearDown();
    }
};

std::optional<QString> askTicket()
{
    // The outer optional says whether the wait delivered a result, the inner one whether that
    // result holds a ticket. A wait that fails returns nullopt as well, but the EXPECT has already
    // failed the test by then, so it can't pass for a refused ticket.
    std::optional<std::optional<QString>> ticket;
    EXPECT_TRUE(kit::await(Engine::shared().remoteTicket(), &ticket));
    return ticket ? *ticket : std::nullopt;
}

} // namespace

TEST_F(Ticket, TheServedTicketIsTakenOnlyWhenItIsOneLineOfPrintableAscii)
{
    // Exactly at the limit. The "one too long" case puts one more k in front of it, which makes
    // 4097 characters.
    const QByteArray longest(4096, 'k');
    const struct {
        const char* name;
        kit::Response answer;
        std::optional<QString> ticket;
        const char* reason;   // of the log line when there is no ticket
    } cases[] = {
        {"a ticket", {200, R"({"ticket":"abc-123_=="})"}, QStringLiteral("abc-123_=="), nullptr},
        {"the longest", {200, R"({"ticket":")" + longest + R"("})"}, QString::fromLatin1(longest), nullptr},
        {"one too long", {200, R"({"ticket":"k)" + longest + R"("})"}, std::nullopt,
         "the ticket is not 1 to 4096 printable ASCII characters"},
        {"two lines", {200, R"({"ticket":"abc\ndef"})"}, std::nullopt,
         "the ticket is not 1 to 4096 printable ASCII characters"},
        {"not ASCII", {200, R"({"ticket":"abc\u00e9"})"}, std::nullopt,
         "the ticket is not 1 to 4096 printable ASCII characters"},
        {"empty", {200, R"({"ticket":""})"}, std::nullopt, "the ticket is not 1 to 4096 printable ASCII characters"},
        {"a number", {200, R"({"ticket":5})"}, std::nullopt, "no ticket in the answer"},
        {"not JSON", {200, "ticket=abc"}, std::nullopt, "not a JSON object"},
        {"a server error", {500, R"({"ticket":"abc"})"}, std::nullopt, "status 500"},
        {"no answer in time", kit::Response::hanging(), std::nullopt, "no answer"},
    };
    // The last case gets no answer at all, so this limit is what ends it.
    Engine::setTicketTimeoutForTests(1000);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The log check below compares the whole filtered list, so a line left by the previous
        // case would fail this one.
        QFile::remove(support() + QStringLiteral("/logs/launcher.log"));
        service().clearRequests();
        service().route("/api/remote-ticket", c.answer);
        // This compares optionals: for the "empty" case the result has to be nullopt, and a ticket
        // holding an empty string would not match.
        EXPECT_EQ(askTicket(), c.ticket);
        const QStringList lines = logMessages().filter(QStringLiteral("remote play"));
        if (c.reason)
            EXPECT_EQ(lines, QStringList{QStringLiteral("remote play: no ticket (%1)").arg(QLatin1String(c.reason))});
        else
            EXPECT_TRUE(lines.isEmpty());
        // One POST of this install's identifier.
        const auto requests = service().requests();
        // An ASSERT, because requests[0] is read next; it leaves the test, so the remaining cases
        // don't run after a failure here.
        ASSERT_EQ(requests.size(), 1);
        EXPECT_EQ(requests[0].method, "POST");
        EXPECT_EQ(requests[0].path, "/api/remote-ticket");
        EXPECT_EQ(requests[0].headers.value("content-type"), "application/json");
        // Comparing parsed objects ignores spacing and key order, yet an extra field beside the
        // identifier would fail.
        EXPECT_EQ(QJsonDocument::fromJson(requests[0].body).object(),
                  (QJsonObject{{QStringLiteral("id"), Analytics::shared().installID()}}));
    }
}

TEST_F(Ticket, AnUsableAddressInTheAnswerBecomesTheAccountAddress)
{
    QSignalSpy changes(&Engine::shared(), &Engine::accountEmailChanged);
    // The order of the cases matters, as each begins with the address the one before it left. The
    // second and third carry unusable addresses and the fifth none, so the earlier address has to
    // survive them.
    const struct {
        const char* body;
        const char* email;
    } cases[] = {
        {R"({"ticket":"t","email":"player@example.org"})", "player@example.org"},
        {R"({"ticket":"t","email":"not an address"})", "player@example.org"},
        {R"({"ticket":"t","email":"a@b.c\n"})", "player@example.org"},
        {R"({"error":"busy","email":"other@example.org"})", "other@example.org"},
        {R"({"ticket":"t"})", "other@example.org"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        service().route("/api/remote-ticket", kit::Response{200, c.body});
        // The ticket is ignored on purpose: the fourth body has none, and its address still has to
        // be taken.
        askTicket();
        EXPECT_EQ(Engine::shared().accountEmail(), QLatin1String(c.email));
    }
    EXPECT_EQ(changes.size(), 2);
}

TEST_F(Ticket, NoServiceAddressIsNoTicket)
{
    kit::ScopedEnv bundle("CORVELLE_BUNDLE", QFile::encodeName(root() + QStringLiteral("/nowhere.app")));
    // The reset comes after the variable is set, so that Brand can't answer with what it read from
    // the usual bundle.
    Brand::resetForTests();
    EXPECT_EQ(askTicket(), std::nullopt);
    EXPECT_TRUE(logMessages().contains(QStringLiteral("remote play: no ticket (no service address)")));
    // The attempt has to end before anything goes over the network.
    EXPECT_TRUE(service().requests().isEmpty());
    Brand::resetForTests();
}

TEST_F(Ticket, AStartTakesTheServedTicketAndTheAddressAndWithoutOneSaysItCouldNotStart)
{
    // Without a test source the start asks the service, which is how the routes below come into
    // play.
    RemoteHelper::setTicketSourceForTests({});
    service().route("/api/remote-ticket", kit::Response{200, R"({"ticket":"T-served","email":"me@example.org"})"});
    ASSERT_TRUE(startHelper());
    const QJsonObject start = helperCalls(QStringLiteral("start")).last();
    EXPECT_EQ(start.value(QStringLiteral("ticket")).toString(), QStringLiteral("T-served"));
    // The address arrives in the same answer as the ticket, so it has to be stored before the
    // helper's environment is put together.
    EXPECT_EQ(start.value(QStringLiteral("env")).toObject().value(QStringLiteral("IPAD_EMAIL")).toString(),
              QStringLiteral("me@example.org"));
    RemoteHelper::shared().stop();

    service().route("/api/remote-ticket", kit::Response{500, {}});
    // A true result here only means the start came to its end. Whether it worked shows in
    // running() and the note.
    ASSERT_TRUE(kit::await(RemoteHelper::shared().start(true)));
    EXPECT_FALSE(RemoteHelper::shared().running());
    EXPECT_EQ(RemoteHelper::shared().noteText(), QStringLiteral("Remote Play couldn't start."));
    EXPECT_TRUE(logMessages().contains(QStringLiteral("remote play: no ticket (status 500)")));
    EXPECT_FALSE(QFileInfo::exists(RemoteHelper::ticketFile()));
    // The ticket never reaches the log.
    EXPECT_TRUE(logMessages().filter(QStringLiteral("T-served")).isEmpty());
}

TEST_F(Ticket, AnAnswerThatTricklesEndsTheStartWithinTheTimeOutAndALaterStartWorks)
{
    // One byte every 50 ms: Qt's own time-out, which restarts at every
    // byte, would never end it; the answer as a whole would take 100 s.
    RemoteHelper::setTicketSourceForTests({});
    Engine::setTicketTimeoutForTests(1000);
    kit::Response trickle{200, R"({"ticket":"T-slow","pad":")" + QByteArray(2000, 'p') + R"("})"};
    trickle.bytesPerSecond = 1;
    service().route("/api/remote-ticket", trickle);
    QElapsedTimer took;
    took.start();
    ASSERT_TRUE(kit::await(RemoteHelper::shared().start(true)));
    // Well under the trickle's 100 s, with room for a loaded machine.
    EXPECT_LT(took.elapsed(), 30000);
    // Shows that the body had begun to arrive; without this the case could pass as a plain "no
    // answer".
    EXPECT_GT(service().bodyBytesSent("/api/remote-ticket"), 0);
    EXPECT_FALSE(RemoteHelper::shared().running());
    EXPECT_EQ(RemoteHelper::shared().noteText(), QStringLiteral("Remote Play couldn't start."));
    EXPECT_TRUE(logMessages().contains(QStringLiteral("remote play: no ticket (no answer)")));
    EXPECT_EQ(starts(), 0);

    // The start no longer counts as under way: the next one asks again and
    // runs the helper.
    service().route("/api/remote-ticket", kit::Response{200, R"({"ticket":"T-next"})"});
    ASSERT_TRUE(startHelper(true));
    EXPECT_EQ(helperCalls(QStringLiteral("start")).last().value(QStringLiteral("ticket")).toString(),
              QStringLiteral("T-next"));
    // One request from the start that timed out and one from the next start, so neither of them
    // retried.
    EXPECT_EQ(service().count("/api/remote-ticket"), 2);
}

TEST_F(Ticket, ARedirectIsNeverFollowedSoTheInstallIdentifierStaysWithTheService)
{
    // Another https server the launcher trusts, on another port.
    kit::HttpTestServer other(testCA());
    other.route("/api/remote-ticket", kit::Response{200, R"({"ticket":"T-other"})"});
    // Both possible targets serve a good ticket, so following a redirect would yield T-other or
    // T-moved instead of nullopt.
    service().route("/api/moved", kit::Response{200, R"({"ticket":"T-moved"})"});
    const auto redirect = [](int status, const QString& to) {
        return kit::Response{status, {}, {{"Location", to.toUtf8()}}};
    };
    const QString port = QString::number(service().port());
    // The first four cases vary the status for the same target. The others keep 307 and vary the
    // target: another host name, plain http, then two addresses the service itself would answer.
    const struct {
        const char* name;
        kit::Response answer;
    } cases[] = {
        {"307 to another port", redirect(307, other.url(QStringLiteral("/api/remote-ticket")))},
        {"308 to another port", redirect(308, other.url(QStringLiteral("/api/remote-ticket")))},
        {"302 to another port", redirect(302, other.url(QStringLiteral("/api/remote-ticket")))},
        {"301 to another port", redirect(301, other.url(QStringLiteral("/api/remote-ticket")))},
        {"307 to another host name, same port",
         redirect(307, service().url(QStringLiteral("/api/moved"), QStringLiteral("localhost")))},
        {"307 to plain http, same host and port",
         redirect(307, QStringLiteral("http://127.0.0.1:%1/api/moved").arg(port))},
        {"307 within the service, relative", redirect(307, QStringLiteral("/api/moved"))},
        {"307 within the service, whole address", redirect(307, service().url(QStringLiteral("/api/moved")))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(support() + QStringLiteral("/logs/launcher.log"));
        service().clearRequests();
        other.clearRequests();
        service().route("/api/remote-ticket", c.answer);
        EXPECT_EQ(askTicket(), std::nullopt);
        EXPECT_TRUE(other.requests().isEmpty());
        const auto own = service().requests();
        // For redirects that stay on this server, a followed one would show up here as a second
        // request, to /api/moved; the check on the other server can't see it.
        ASSERT_EQ(own.size(), 1);
        EXPECT_EQ(own[0].path, "/api/remote-ticket");
        EXPECT_EQ(logMessages().filter(QStringLiteral("remote play")),
                  QStringList{QStringLiteral("remote play: no ticket (redirected, not followed)")});
    }
}
