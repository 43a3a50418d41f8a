// The Remote Play ticket from the web service, checked over TLS against
// the test authority, and the account address that comes with it.

#include "tests/remote/RemoteFixture.h"

#include "Analytics.h"
#include "Brand.h"
#include "Engine/Engine.h"
#include "RemoteBeta/RemoteHelper.h"
#include "tests/kit/Coro.h"
#include "tests/kit/Kit.h"

#include <QFileInfo>
#include <QJsonDocument>
#include <QSignalSpy>

using namespace remotetest;

namespace {

class Ticket : public RemoteTest {
protected:
    void TearDown() override
    {
        Engine::setTicketTimeoutForTests(std::nullopt);
        RemoteTest::TearDown();
    }
};

std::optional<QString> askTicket()
{
    std::optional<std::optional<QString>> ticket;
    EXPECT_TRUE(kit::await(Engine::shared().remoteTicket(), &ticket));
    return ticket ? *ticket : std::nullopt;
}

} // namespace

TEST_F(Ticket, TheServedTicketIsTakenOnlyWhenItIsOneLineOfPrintableAscii)
{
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
    Engine::setTicketTimeoutForTests(1000);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(support() + QStringLiteral("/logs/launcher.log"));
        service().clearRequests();
        service().route("/api/remote-ticket", c.answer);
        EXPECT_EQ(askTicket(), c.ticket);
        const QStringList lines = logMessages().filter(QStringLiteral("remote play"));
        if (c.reason)
            EXPECT_EQ(lines, QStringList{QStringLiteral("remote play: no ticket (%1)").arg(QLatin1String(c.reason))});
        else
            EXPECT_TRUE(lines.isEmpty());
        // One POST of this install's identifier.
        const auto requests = service().requests();
        ASSERT_EQ(requests.size(), 1);
        EXPECT_EQ(requests[0].method, "POST");
        EXPECT_EQ(requests[0].path, "/api/remote-ticket");
        EXPECT_EQ(requests[0].headers.value("content-type"), "application/json");
        EXPECT_EQ(QJsonDocument::fromJson(requests[0].body).object(),
                  (QJsonObject{{QStringLiteral("id"), Analytics::shared().installID()}}));
    }
}

TEST_F(Ticket, AnUsableAddressInTheAnswerBecomesTheAccountAddress)
{
    QSignalSpy changes(&Engine::shared(), &Engine::accountEmailChanged);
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
        askTicket();
        EXPECT_EQ(Engine::shared().accountEmail(), QLatin1String(c.email));
    }
    EXPECT_EQ(changes.size(), 2);
}

TEST_F(Ticket, NoServiceAddressIsNoTicket)
{
    kit::ScopedEnv bundle("CORVELLE_BUNDLE", QFile::encodeName(root() + QStringLiteral("/nowhere.app")));
    Brand::resetForTests();
    EXPECT_EQ(askTicket(), std::nullopt);
    EXPECT_TRUE(logMessages().contains(QStringLiteral("remote play: no ticket (no service address)")));
    EXPECT_TRUE(service().requests().isEmpty());
    Brand::resetForTests();
}

TEST_F(Ticket, AStartTakesTheServedTicketAndTheAddressAndWithoutOneSaysItCouldNotStart)
{
    RemoteHelper::setTicketSourceForTests({});
    service().route("/api/remote-ticket", kit::Response{200, R"({"ticket":"T-served","email":"me@example.org"})"});
    ASSERT_TRUE(startHelper());
    const QJsonObject start = helperCalls(QStringLiteral("start")).last();
    EXPECT_EQ(start.value(QStringLiteral("ticket")).toString(), QStringLiteral("T-served"));
    EXPECT_EQ(start.value(QStringLiteral("env")).toObject().value(QStringLiteral("IPAD_EMAIL")).toString(),
              QStringLiteral("me@example.org"));
    RemoteHelper::shared().stop();

    service().route("/api/remote-ticket", kit::Response{500, {}});
    ASSERT_TRUE(kit::await(RemoteHelper::shared().start(true)));
    EXPECT_FALSE(RemoteHelper::shared().running());
    EXPECT_EQ(RemoteHelper::shared().noteText(), QStringLiteral("Remote Play couldn't start."));
    EXPECT_TRUE(logMessages().contains(QStringLiteral("remote play: no ticket (status 500)")));
    EXPECT_FALSE(QFileInfo::exists(RemoteHelper::ticketFile()));
    // The ticket never reaches the log.
    EXPECT_TRUE(logMessages().filter(QStringLiteral("T-served")).isEmpty());
}
