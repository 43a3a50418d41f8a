/*
 * Posts one JSON body and turns the outcome into an Answer for the awaiting caller. The deadline
 * timer and the capped body collector are attached before the coroutine suspends on the reply.
 * Once it resumes, the cut reason, the network error and the HTTP status together decide whether
 * the caller gets a status with a body or only the reason for the cut.
 */
#include "WebService.h"

#include "common/Transfer.h"
#include "platform/TlsTrust.h"

#include <QCoroNetworkReply>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>

#include <memory>

namespace WebService {

namespace {
QNetworkAccessManager& network()
{
    // Created on the first request and never deleted, so it is shared by all later ones.
    static QNetworkAccessManager* manager = new QNetworkAccessManager();
    return *manager;
}
} // namespace

QCoro::Task<Answer> postJson(QUrl url, QByteArray body, std::chrono::milliseconds timeout, Limits limits)
{
    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    request.setTransferTimeout(static_cast<int>(timeout.count()));
    request.setSslConfiguration(platform::tlsConfiguration());
    if (limits.refuseRedirects)
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    QNetworkReply* reply = network().post(request, body);
    const auto cut = std::make_shared<Answer::Cut>(Answer::Cut::none);
    if (limits.deadline) {
        // Owned by the reply, so the timer goes away with it.
        auto* deadline = new QTimer(reply);
        deadline->setSingleShot(true);
        QObject::connect(deadline, &QTimer::timeout, reply, [reply, cut] {
            // A reply that finished just before the timer fired keeps its real result.
            if (!reply->isRunning())
                return;
            *cut = Answer::Cut::deadline;
            // abort() emits finished() before it returns, which can resume the coroutine, so the
            // reason is set first.
            reply->abort();
        });
        deadline->start(*limits.deadline);
    }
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
    // A 304 without a Location header is not counted as a redirect.
    const bool redirect = status.isValid() && status.toInt() >= 300 && status.toInt() < 400 &&
                          reply->attribute(QNetworkRequest::RedirectionTargetAttribute).isValid();
    if (limits.refuseRedirects && redirect && *cut == Answer::Cut::none)
        *cut = Answer::Cut::redirect;
    if (*cut != Answer::Cut::none)
        answer.cut = *cut;
    else if (status.isValid() && !transportFailed) {
        // A 404 gives error 203, which is not below 200, so its status and body are kept.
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
    // Malformed or empty JSON yields no object, hence false.
    return doc.isObject() && doc.object().value(QStringLiteral("error")) == QJsonValue(error);
}

} // namespace WebService
