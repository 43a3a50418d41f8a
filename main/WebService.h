#pragma once
// One JSON request to the makers' web service (support reports, reviews):
// POST with "content-type: application/json", the protocol's default cache
// policy and a time-out during which nothing may have moved. Only the
// status and the start of the answer's body are kept.

#include <QByteArray>
#include <QString>
#include <QUrl>
#include <QCoroTask>

#include <chrono>
#include <optional>

namespace WebService {

// Where the upload of a form stands (a support report, a review): nothing
// sent, a request in flight, accepted, or failed with the text the form
// shows.
struct SendState {
    enum class Kind { idle, sending, sent, failed };
    Kind kind = Kind::idle;
    QString message;   // the failure text
    bool operator==(const SendState&) const = default;
    bool is(Kind k) const { return kind == k; }
    // The case name ("idle", "sending", "sent", "failed").
    QString name() const;
};

struct Answer {
    // The HTTP status; none when no HTTP answer came (no connection, time-out,
    // a connection closed without a word).
    std::optional<int> status;
    // At most bodyCap bytes of the answer's body.
    QByteArray body;
    // Why no answer came, where the request's limits cut it short.
    enum class Cut { none, deadline, redirect };
    Cut cut = Cut::none;
};

// What a request may take beyond its time-out between bytes.
struct Limits {
    // The whole request, from the first byte sent to the last one
    // received, ends after this at the latest (the time-out alone restarts
    // at every byte, so an answer that trickles would never end).
    std::optional<std::chrono::milliseconds> deadline;
    // A redirect is not followed: its answer ends the request, before
    // anything is sent to the address it names (Qt 6.4 does not resend a
    // request reliably after a redirect, even within one origin).
    bool refuseRedirects = false;
};

// The body of an answer is read this far; the service's answers are a few
// bytes of JSON.
inline constexpr qint64 bodyCap = 64 * 1024;

QCoro::Task<Answer> postJson(QUrl url, QByteArray body, std::chrono::milliseconds timeout, Limits limits = {});

// Whether an answer's body is a JSON object whose "error" is the text.
bool errorIs(const QByteArray& body, const QString& error);

} // namespace WebService
