#pragma once
// A loopback HTTP/1.1 server for tests. It runs on its own threads (so a test
// may block its main thread), records every request and answers from a
// script: a fixed answer per path or a handler function. Made with a
// kit::TestCA it speaks https with the authority's server certificate
// (for "localhost" and 127.0.0.1).

#include "tests/kit/SafetyNet.h"

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QPair>
#include <QString>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

struct ssl_ctx_st;

namespace kit {

struct RecordedRequest {
    QByteArray method;
    QByteArray path;                        // with the query, as sent
    QMap<QByteArray, QByteArray> headers;   // names in lower case
    QByteArray body{};
    // When the whole request had arrived.
    std::chrono::steady_clock::time_point arrived{};
};

struct Response {
    int status = 200;
    QByteArray body{};
    QList<QPair<QByteArray, QByteArray>> headers{};
    QString bodyFile{};        // stream the body from this file instead
    bool hang = false;         // read the request, never answer
    bool closeAtOnce = false;  // read the request, close without a word
    qint64 stallAfter = -1;    // send the headers and this many body bytes, then stall
    qint64 bytesPerSecond = 0; // throttle the body (0: as fast as possible)
    int delayMs = 0;           // wait before answering
    bool chunked = false;      // chunked transfer encoding: no Content-Length
    qint64 announcedLength = -1; // Content-Length to state instead of the body's
    bool endless = false;      // the body (zero bytes when empty) repeats for ever; no Content-Length

    // An answer that never comes.
    static Response hanging()
    {
        Response r;
        r.hang = true;
        return r;
    }
};

class TestCA;

class HttpTestServer {
public:
    using Handler = std::function<Response(const RecordedRequest&)>;

    HttpTestServer();
    // An https server with the authority's server certificate.
    explicit HttpTestServer(const TestCA& tls);
    ~HttpTestServer();
    HttpTestServer(const HttpTestServer&) = delete;
    HttpTestServer& operator=(const HttpTestServer&) = delete;

    quint16 port() const { return m_port; }
    // "http://127.0.0.1:<port>" (https for a TLS server) followed by path;
    // host replaces 127.0.0.1 ("localhost").
    QString url(const QString& path = QString(), const QString& host = QStringLiteral("127.0.0.1")) const;

    // A fixed answer for one path (the query is ignored when matching).
    void route(const QByteArray& path, Response response);
    // Called for every request no route matches; the default answers 404.
    void setHandler(Handler handler);

    QList<RecordedRequest> requests() const;
    int count(const QByteArray& path) const;
    // Body bytes written to the connections of the path's requests so far
    // (the peer took them in, or the system buffers them for it).
    qint64 bodyBytesSent(const QByteArray& path) const;
    void clearRequests();
    // Blocks until at least n requests arrived or the time is up.
    bool waitForRequests(int n, int timeoutMs = safetyNetMs) const;

    // Stops answering and closes every connection (hanging ones too).
    void stop();

private:
    void listenOnLoopback();
    void acceptLoop();
    void serve(int fd);
    Response answerFor(const RecordedRequest& request);
    bool sleepOrStop(int ms) const;

    ssl_ctx_st* m_tls = nullptr;
    int m_listenFd = -1;
    int m_wakeFd = -1;
    quint16 m_port = 0;
    std::atomic<bool> m_stopping{false};
    std::thread m_acceptThread;
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::vector<std::thread> m_workers;
    std::vector<int> m_openFds;
    QMap<QByteArray, Response> m_routes;
    Handler m_handler;
    QList<RecordedRequest> m_requests;
    QMap<QByteArray, qint64> m_bodyBytesSent;
};

} // namespace kit
