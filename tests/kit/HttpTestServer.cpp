/*
 * Listens on a free loopback port and answers HTTP/1.1 requests from scripted responses. One
 * thread accepts connections and gives each its own worker, which reads a request, records it,
 * picks the answer and writes it, then waits for the next on the same connection. The threads
 * share the routes, records, counters and socket list under m_mutex. stop() sets m_stopping and
 * writes to m_wakeFd, which nobody reads, so it stays readable and wakes each poll on it from then
 * on. The destructor stops, joins the threads and only then closes the descriptors they use.
 */
#include "tests/kit/HttpTestServer.h"
#include "tests/kit/TestCA.h"

#include "common/Files.h"

#include <QFile>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <limits>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <csignal>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kit {

namespace {

QByteArray reasonFor(int status)
{
    switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
    }
}

// One accepted connection, plain or TLS.
struct Connection {
    // Neither member is released by this struct: serve() frees the TLS session and closes the
    // socket.
    int fd = -1;
    SSL* ssl = nullptr;

    // Bytes already decrypted and waiting, which poll cannot see.
    bool pending() const { return ssl && SSL_pending(ssl) > 0; }

    // Bytes read (> 0), or 0 at the end or on an error; -1: read again.
    ssize_t receive(char* buffer, size_t size)
    {
        if (!ssl) {
            const ssize_t n = ::recv(fd, buffer, size, 0);
            // An interrupted call asks for a retry; other errors are folded into 0, so the caller
            // treats them like an orderly end.
            return n < 0 && errno == EINTR ? -1 : std::max<ssize_t>(n, 0);
        }
        const int n = SSL_read(ssl, buffer, int(size));
        if (n > 0)
            return n;
        const int error = SSL_get_error(ssl, n);
        return error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE ? -1 : 0;
    }

    // SIGPIPE is blocked in the serving thread: a write to a peer that
    // has gone fails with EPIPE.
    bool sendAll(const char* data, qint64 size)
    {
        if (!ssl)
            return common::writeAll(fd, data, size);
        while (size > 0) {
            // SSL_write takes an int, so a larger size goes out in pieces of at most 1 MiB.
            const int n = SSL_write(ssl, data, int(std::min<qint64>(size, 1 << 20)));
            if (n <= 0)
                return false;
            data += n;
            size -= n;
        }
        return true;
    }
};

} // namespace

HttpTestServer::HttpTestServer()
{
    listenOnLoopback();
}

HttpTestServer::HttpTestServer(const TestCA& tls)
{
    m_tls = SSL_CTX_new(TLS_server_method());
    // If the certificate or key cannot be loaded, the context is dropped and m_tls stays null;
    // serve() and url() then both work in plain HTTP.
    if (m_tls
        && (SSL_CTX_use_certificate_chain_file(m_tls, QFile::encodeName(tls.certificateFile()).constData()) != 1
            || SSL_CTX_use_PrivateKey_file(m_tls, QFile::encodeName(tls.keyFile()).constData(), SSL_FILETYPE_PEM) != 1)) {
        ERR_clear_error();
        SSL_CTX_free(m_tls);
        m_tls = nullptr;
    }
    listenOnLoopback();
}

void HttpTestServer::listenOnLoopback()
{
    m_listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(m_listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system choose a free port; getsockname reads the choice back for m_port.
    addr.sin_port = 0;
    ::bind(m_listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(m_listenFd, 64);
    socklen_t len = sizeof addr;
    ::getsockname(m_listenFd, reinterpret_cast<sockaddr*>(&addr), &len);
    m_port = ntohs(addr.sin_port);
    // The wake descriptor must exist before the accept thread starts, because that thread polls it
    // at once.
    m_wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    m_acceptThread = std::thread([this] { acceptLoop(); });
}

HttpTestServer::~HttpTestServer()
{
    stop();
    // The accept thread is joined first, so no worker can be added after the list is taken below.
    if (m_acceptThread.joinable())
        m_acceptThread.join();
    // The workers are joined without the lock, since each takes m_mutex on its way out and would
    // otherwise deadlock with this thread.
    std::vector<std::thread> workers;
    {
        std::lock_guard lock(m_mutex);
        workers.swap(m_workers);
    }
    for (auto& t : workers)
        if (t.joinable())
            t.join();
    ::close(m_listenFd);
    ::close(m_wakeFd);
    SSL_CTX_free(m_tls);
}

QString HttpTestServer::url(const QString& path, const QString& host) const
{
    // The path is substituted last, so percent signs in it, as in "/a%20b", are not taken for
    // placeholders.
    return QStringLiteral("%1://%2:%3%4").arg(m_tls ? QStringLiteral("https") : QStringLiteral("http"), host).arg(m_port).arg(path);
}

void HttpTestServer::route(const QByteArray& path, Response response)
{
    std::lock_guard lock(m_mutex);
    m_routes[path] = std::move(response);
}

void HttpTestServer::setHandler(Handler handler)
{
    std::lock_guard lock(m_mutex);
    m_handler = std::move(handler);
}

QList<RecordedRequest> HttpTestServer::requests() const
{
    std::lock_guard lock(m_mutex);
    return m_requests;
}

// The query is cut from the recorded path only, so the argument must be given without one.
int HttpTestServer::count(const QByteArray& path) const
{
    std::lock_guard lock(m_mutex);
    int n = 0;
    for (const auto& r : m_requests)
        if (r.path.split('?').first() == path)
            ++n;
    return n;
}

qint64 HttpTestServer::bodyBytesSent(const QByteArray& path) const
{
    std::lock_guard lock(m_mutex);
    return m_bodyBytesSent.value(path);
}

void HttpTestServer::clearRequests()
{
    std::lock_guard lock(m_mutex);
    m_bodyBytesSent.clear();
    m_requests.clear();
}

bool HttpTestServer::waitForRequests(int n, int timeoutMs) const
{
    std::unique_lock lock(m_mutex);
    // Returns false when the time runs out first. The count starts again from zero after
    // clearRequests().
    return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                              [&] { return m_requests.size() >= n; });
}

void HttpTestServer::stop()
{
    // Only the first call does the work; later ones, such as the destructor's after an explicit
    // stop, return here.
    if (m_stopping.exchange(true))
        return;
    uint64_t one = 1;
    (void)!::write(m_wakeFd, &one, sizeof one);
    std::lock_guard lock(m_mutex);
    // The sockets are only shut down, which ends blocked reads and writes; closing them is left to
    // their workers.
    for (int fd : m_openFds)
        ::shutdown(fd, SHUT_RDWR);
}

// Waits on the wake descriptor instead of sleeping, so stop() cuts the wait short. Returns true
// once the server is stopping.
bool HttpTestServer::sleepOrStop(int ms) const
{
    pollfd p{m_wakeFd, POLLIN, 0};
    ::poll(&p, 1, ms);
    return m_stopping;
}

void HttpTestServer::acceptLoop()
{
    while (!m_stopping) {
        pollfd fds[2] = {{m_listenFd, POLLIN, 0}, {m_wakeFd, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0)
            continue;
        if (m_stopping)
            break;
        if (!(fds[0].revents & POLLIN))
            continue;
        int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // The lock covers both steps, so a worker that ends at once cannot remove its socket
        // before it is listed. Finished threads stay in m_workers until the destructor joins them.
        std::lock_guard lock(m_mutex);
        m_openFds.push_back(fd);
        m_workers.emplace_back([this, fd] { serve(fd); });
    }
}

Response HttpTestServer::answerFor(const RecordedRequest& request)
{
    Handler handler;
    {
        std::lock_guard lock(m_mutex);
        auto it = m_routes.find(request.path.split('?').first());
        if (it != m_routes.end())
            return *it;
        // The handler is copied and called after the lock is released, so it may itself call
        // methods such as requests() or route() that take the lock.
        handler = m_handler;
    }
    if (handler)
        return handler(request);
    Response notFound;
    notFound.status = 404;
    notFound.body = "not found";
    return notFound;
}

void HttpTestServer::serve(int fd)
{
    // A peer that goes away makes a write fail here instead of ending the
    // test program (OpenSSL writes without MSG_NOSIGNAL); SIGPIPE is
    // delivered to the writing thread.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);

    Connection conn{fd, nullptr};
    // The handshake runs in the worker, so a slow client does not hold up the accepting of others.
    if (m_tls) {
        conn.ssl = SSL_new(m_tls);
        if (!conn.ssl || SSL_set_fd(conn.ssl, fd) != 1 || SSL_accept(conn.ssl) != 1) {
            ERR_clear_error();
            SSL_free(conn.ssl);
            conn.ssl = nullptr;
            ::shutdown(fd, SHUT_RDWR);
            std::lock_guard lock(m_mutex);
            // Removed and closed under one lock, so stop() cannot shut down a descriptor number
            // that the system has already given to something else.
            std::erase(m_openFds, fd);
            ::close(fd);
            return;
        }
    }
    QByteArray buffer;
    // Appends what the peer sent next to buffer. False means the connection ended or the server is
    // stopping.
    auto readMore = [&]() -> bool {
        char chunk[65536];
        for (;;) {
            // Bytes that OpenSSL has already decrypted do not make the socket readable, so polling
            // then could wait for data that is already here.
            if (!conn.pending()) {
                pollfd fds[2] = {{fd, POLLIN, 0}, {m_wakeFd, POLLIN, 0}};
                if (::poll(fds, 2, -1) < 0) {
                    if (errno == EINTR)
                        continue;
                    return false;
                }
            }
            if (m_stopping)
                return false;
            const ssize_t n = conn.receive(chunk, sizeof chunk);
            if (n < 0)
                continue;
            if (n == 0)
                return false;
            buffer.append(chunk, static_cast<int>(n));
            return true;
        }
    };

    bool open = true;
    while (open && !m_stopping) {
        int headerEnd;
        // The buffer is searched before reading, because it may already hold a further request
        // that arrived along with the last one.
        while ((headerEnd = buffer.indexOf("\r\n\r\n")) < 0)
            if (!readMore()) {
                open = false;
                break;
            }
        if (!open)
            break;
        RecordedRequest request;
        const QList<QByteArray> lines = buffer.left(headerEnd).split('\n');
        // "GET /a?b=1 HTTP/1.1" gives the method "GET" and the path "/a?b=1"; missing parts of a
        // malformed line become empty.
        const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
        request.method = first.value(0);
        request.path = first.value(1);
        for (int i = 1; i < lines.size(); ++i) {
            int colon = lines[i].indexOf(':');
            if (colon > 0)
                request.headers[lines[i].left(colon).trimmed().toLower()] = lines[i].mid(colon + 1).trimmed();
        }
        buffer.remove(0, headerEnd + 4);
        bool ok = false;
        qint64 length = request.headers.value("content-length").toLongLong(&ok);
        if (ok && length > 0) {
            while (buffer.size() < length)
                if (!readMore()) {
                    open = false;
                    break;
                }
            request.body = buffer.left(static_cast<int>(length));
            buffer.remove(0, static_cast<int>(length));
        }
        request.arrived = std::chrono::steady_clock::now();
        {
            // Recorded before the answer is chosen, so waitForRequests() also sees requests that
            // are delayed, hang or get no answer.
            std::lock_guard lock(m_mutex);
            m_requests.append(request);
        }
        m_changed.notify_all();

        Response r = answerFor(request);
        if (r.delayMs > 0 && sleepOrStop(r.delayMs))
            break;
        if (r.hang) {
            // Keeps the connection open and silent until stop().
            while (!sleepOrStop(1000)) {}
            break;
        }
        if (r.closeAtOnce)
            break;

        QFile file;
        qint64 total = r.body.size();
        if (!r.bodyFile.isEmpty()) {
            file.setFileName(r.bodyFile);
            // A body file that cannot be opened closes the connection without an answer.
            if (!file.open(QIODevice::ReadOnly))
                break;
            total = file.size();
        }
        QByteArray head = "HTTP/1.1 " + QByteArray::number(r.status) + ' ' + reasonFor(r.status) + "\r\n";
        bool hasType = false;
        for (const auto& h : r.headers) {
            head += h.first + ": " + h.second + "\r\n";
            hasType |= h.first.toLower() == "content-type";
        }
        if (!hasType)
            head += "Content-Type: application/octet-stream\r\n";
        if (r.chunked)
            head += "Transfer-Encoding: chunked\r\n";
        else if (!r.endless)
            head += "Content-Length: " + QByteArray::number(r.announcedLength >= 0 ? r.announcedLength : total) + "\r\n";
        // An endless body without chunks runs until the connection closes.
        head += r.endless && !r.chunked ? "Connection: close\r\n\r\n" : "Connection: keep-alive\r\n\r\n";
        if (!conn.sendAll(head.constData(), head.size()))
            break;
        // HEAD gets the same headers as GET, including the length, but no body.
        if (request.method == "HEAD")
            continue;

        qint64 sent = 0;
        const QByteArray pathKey = request.path.split('?').first();
        const qint64 endless = std::numeric_limits<qint64>::max();
        // Endless wins over stallAfter, and a stall point beyond the body is cut to its size:
        // stallAfter 10 with a 4-byte body sends 4.
        const qint64 limit = r.endless ? endless : r.stallAfter >= 0 ? std::min(r.stallAfter, total) : total;
        // A throttled body goes out in twentieths of a second's worth, one per 50 ms: 100000 bytes
        // per second makes steps of 5000. The minimum of 1 keeps very low rates moving.
        const qint64 step = r.bytesPerSecond > 0 ? std::max<qint64>(r.bytesPerSecond / 20, 1) : 1 << 20;
        // The endless body: the body over and over, or zeros.
        QByteArray pattern = r.body.isEmpty() ? QByteArray(64 * 1024, '\0') : r.body;
        // Doubled until it covers a whole step, so one cut from its front fills a chunk; the 64
        // KiB of zeros need four doublings for 1 MiB.
        while (r.endless && pattern.size() < step)
            pattern += pattern;
        QByteArray chunk;
        while (sent < limit && !m_stopping) {
            const qint64 n = std::min(step, limit - sent);
            if (r.endless)
                chunk = pattern.left(static_cast<int>(n));
            else if (file.isOpen())
                chunk = file.read(n);
            else
                chunk = r.body.mid(static_cast<int>(sent), static_cast<int>(n));
            // Taken before the chunk framing is added, so the limit and bodyBytesSent() count body
            // bytes only. A chunk of 4096 bytes is announced as "1000", in hexadecimal.
            const qint64 got = chunk.size();
            if (r.chunked && got > 0)
                chunk = QByteArray::number(got, 16) + "\r\n" + chunk + "\r\n";
            // An empty chunk means the file gave no more data; ending here avoids looping without
            // progress.
            if (chunk.isEmpty() || !conn.sendAll(chunk.constData(), chunk.size())) {
                open = false;
                break;
            }
            sent += got;
            {
                std::lock_guard lock(m_mutex);
                m_bodyBytesSent[pathKey] += got;
            }
            if (r.bytesPerSecond > 0 && sleepOrStop(50))
                break;
        }
        // The connection stays open with the answer unfinished until stop(); a chunked body does
        // not get its closing chunk.
        if (r.stallAfter >= 0) {
            while (!sleepOrStop(1000)) {}
            break;
        }
        // The zero-length chunk marks a complete body, so it is left out when sending broke off.
        if (r.chunked && (!open || !conn.sendAll("0\r\n\r\n", 5)))
            break;
    }
    if (conn.ssl) {
        SSL_shutdown(conn.ssl);
        SSL_free(conn.ssl);
        ERR_clear_error();
    }
    ::shutdown(fd, SHUT_RDWR);
    std::lock_guard lock(m_mutex);
    std::erase(m_openFds, fd);
    ::close(fd);
}

} // namespace kit
