// The account layer: the user's e-mail address and the Remote Play ticket,
// both from the web service's ticket answer.

#include "Engine/Engine.h"

#include "Brand.h"
#include "Updates/SupportSender.h"
#include "WebService.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>

namespace {
std::optional<int> g_ticketTimeoutMs;

// 1 to 4096 printable ASCII characters: the ticket goes into a file the
// helper reads whole, so a line end or a control character would change
// what it reads.
bool usableTicket(const QString& ticket)
{
    return !ticket.isEmpty() && ticket.size() <= Engine::maxTicketLength &&
           std::all_of(ticket.begin(), ticket.end(), [](QChar c) { return c.unicode() >= 0x20 && c.unicode() <= 0x7E; });
}
} // namespace

void Engine::setTicketTimeoutForTests(std::optional<int> ms)
{
    g_ticketTimeoutMs = ms;
}

void Engine::setAccountEmail(const QString& email)
{
    if (m_accountEmail == email)
        return;
    m_accountEmail = email;
    Q_EMIT accountEmailChanged();
}

QCoro::Task<std::optional<QString>> Engine::remoteTicket()
{
    const auto none = [](const QString& reason) -> std::optional<QString> {
        Shell::log(QStringLiteral("remote play: no ticket (") + reason + QLatin1Char(')'));
        return std::nullopt;
    };
    const std::optional<QUrl> endpoint = Brand::serviceEndpoint(QStringLiteral("remote-ticket"));
    if (!endpoint)
        co_return none(QStringLiteral("no service address"));
    QJsonObject request;
    request.insert(QStringLiteral("id"), Analytics::shared().installID());
    QPointer<Engine> self(this);
    // The time-out bounds the whole request, not only the pauses between
    // bytes; the install identifier goes to the service's address only.
    const std::chrono::milliseconds timeout(g_ticketTimeoutMs.value_or(ticketTimeoutMs));
    WebService::Limits limits;
    limits.deadline = timeout;
    limits.refuseRedirects = true;
    auto post = WebService::postJson(*endpoint, QJsonDocument(request).toJson(QJsonDocument::Compact), timeout,
                                     limits);
    const WebService::Answer answer = co_await std::move(post);
    if (answer.cut == WebService::Answer::Cut::redirect)
        co_return none(QStringLiteral("redirected, not followed"));
    if (!answer.status)
        co_return none(QStringLiteral("no answer"));
    if (*answer.status != 200)
        co_return none(QStringLiteral("status ") + QString::number(*answer.status));
    const QJsonDocument doc = QJsonDocument::fromJson(answer.body);
    if (!doc.isObject())
        co_return none(QStringLiteral("not a JSON object"));
    const QJsonObject object = doc.object();
    if (self) {
        const QString email = object.value(QStringLiteral("email")).toString();
        if (SupportSender::validEmail(email))
            self->setAccountEmail(email);
    }
    const QJsonValue ticket = object.value(QStringLiteral("ticket"));
    if (!ticket.isString())
        co_return none(QStringLiteral("no ticket in the answer"));
    if (!usableTicket(ticket.toString()))
        co_return none(QStringLiteral("the ticket is not 1 to 4096 printable ASCII characters"));
    co_return ticket.toString();
}
