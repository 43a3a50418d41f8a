#include "WebService.h"

#include "common/Transfer.h"
#include "platform/TlsTrust.h"

#include <QCoroNetworkReply>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>

#include <memory>

namespace WebService {

namespace {
QNetworkAccessManager& network()
{
    static QNetworkAccessManager* manager = new QNetworkAccessManager();
    return *manager;
}
} // namespace

QCoro::Task<Answer> postJson(QUrl url, QByteArray body, std::chrono::milliseconds timeout)
{
    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    request.setTransferTimeout(static_cast<int>(timeout.count()));
    request.setSslConfiguration(platform::tlsConfiguration());
    QNetworkReply* reply = network().post(request, body);
    // An answer larger than any the service gives is not taken in whole:
    // it is cut off the moment it passes the cap.
    const std::shared_ptr<common::CappedBody> received = common::collectBody(reply, bodyCap);
    co_await reply;
    Answer answer;
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // Errors below 200 are the connection's (refused, closed, timed out,
    // cut off mid-answer): no whole answer came, whatever the status line
    // said. Our own cut of an oversized answer keeps its status.
    const bool transportFailed = reply->error() != QNetworkReply::NoError && reply->error() < 200 && !received->cut;
    if (status.isValid() && !transportFailed) {
        answer.status = status.toInt();
        answer.body = received->bytes;
    }
    reply->deleteLater();
    co_return answer;
}

QString SendState::name() const
{
    switch (kind) {
    case Kind::idle: return QStringLiteral("idle");
    case Kind::sending: return QStringLiteral("sending");
    case Kind::sent: return QStringLiteral("sent");
    case Kind::failed: return QStringLiteral("failed");
    }
    return QStringLiteral("idle");
}

bool errorIs(const QByteArray& body, const QString& error)
{
    const QJsonDocument doc = QJsonDocument::fromJson(body);
    return doc.isObject() && doc.object().value(QStringLiteral("error")) == QJsonValue(error);
}

} // namespace WebService
