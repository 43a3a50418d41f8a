#include "sandbox/Display.h"

#include "sandbox/Detached.h"
#include "sandbox/DisplaySlots.h"
#include "sandbox/X11Filter.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <vector>

extern char** environ;

namespace sandbox::display {

namespace {

constexpr char kSocketFolder[] = "/tmp/.X11-unix/X";
constexpr char kXauth[] = "/usr/bin/xauth";
constexpr char kCookieName[] = "MIT-MAGIC-COOKIE-1";
constexpr size_t kCookieSize = 16;
// How long xauth may take to ask the server (a stopped server never answers).
constexpr int kXauthMs = 30000;
// How long the server keeps an authorization nobody is connected with: the
// proxy connects with it within moments of its making, and holds it.
constexpr char kUnusedSeconds[] = "300";
// Inside display numbers are sought from here on, away from the numbers X
// servers take for themselves (0 and up, 99 for xvfb-run, 100 and up for
// xpra).
constexpr int kFirstInside = 1000;

// The display numbers of the X servers' abstract sockets here
// (@/tmp/.X11-unix/X<N>, as /proc/net/unix lists them).
std::set<int> abstractDisplays()
{
    std::set<int> out;
    std::ifstream table("/proc/net/unix");
    const std::string prefix = std::string("@") + kSocketFolder;
    std::string line;
    while (std::getline(table, line)) {
        const size_t at = line.rfind(' ');
        if (at == std::string::npos || line.compare(at + 1, prefix.size(), prefix) != 0)
            continue;
        const std::string number = line.substr(at + 1 + prefix.size());
        if (!number.empty() && number.size() < 9 && number.find_first_not_of("0123456789") == std::string::npos)
            out.insert(std::atoi(number.c_str()));
    }
    return out;
}

bool isSocket(const std::string& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// [protocol/][host]:number[.screen] with no host or "unix", and "unix" or
// no protocol: a display of this machine's sockets.
bool parseLocal(const std::string& display, int& number, std::string& screen)
{
    const size_t colon = display.rfind(':');
    if (colon == std::string::npos)
        return false;
    std::string host = display.substr(0, colon);
    if (const size_t slash = host.find('/'); slash != std::string::npos) {
        if (host.substr(0, slash) != "unix")
            return false;
        host = host.substr(slash + 1);
    }
    if (!host.empty() && host != "unix")
        return false;
    const std::string rest = display.substr(colon + 1);
    const size_t dot = rest.find('.');
    const std::string digits = rest.substr(0, dot);
    if (digits.empty() || digits.size() > 8 || digits.find_first_not_of("0123456789") != std::string::npos)
        return false;
    screen = dot == std::string::npos ? std::string() : rest.substr(dot);
    if (screen.size() > 9 || (!screen.empty() && (screen.size() < 2 || screen.find_first_not_of("0123456789", 1) != std::string::npos)))
        return false;
    number = std::atoi(digits.c_str());
    return true;
}

uint16_t bigEndian16(const std::string& data, size_t at)
{
    return static_cast<uint16_t>((static_cast<unsigned char>(data[at]) << 8) | static_cast<unsigned char>(data[at + 1]));
}

// The first MIT-MAGIC-COOKIE-1 of an Xauthority file's text: entries of a
// family and four counted strings (address, display number, name, data),
// each count two bytes, most significant first.
std::string cookieOf(const std::string& file)
{
    size_t at = 0;
    while (at + 2 <= file.size()) {
        at += 2;
        std::string fields[4];
        for (std::string& field : fields) {
            if (at + 2 > file.size())
                return {};
            const size_t size = bigEndian16(file, at);
            at += 2;
            if (at + size > file.size())
                return {};
            field = file.substr(at, size);
            at += size;
        }
        if (fields[2] == kCookieName && fields[3].size() == kCookieSize)
            return fields[3];
    }
    return {};
}

std::string readSmallFile(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return {};
    std::string out;
    char buf[4096];
    ssize_t n;
    while (out.size() < 65536 && (n = ::read(fd, buf, sizeof buf)) > 0)
        out.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return out;
}

void removeFolder(const std::string& folder)
{
    if (DIR* d = ::opendir(folder.c_str())) {
        while (const dirent* e = ::readdir(d)) {
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                ::unlink((folder + "/" + e->d_name).c_str());
        }
        ::closedir(d);
    }
    ::rmdir(folder.c_str());
}

long long nowMs()
{
    timespec t {};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// The last line xauth wrote on its error stream, for the reason.
std::string lastLine(const std::string& text)
{
    std::istringstream lines(text);
    std::string line, last;
    while (std::getline(lines, line)) {
        if (line.find_first_not_of(" \t\r") != std::string::npos)
            last = line;
    }
    return last.substr(0, 200);
}

// Asks the X server of display, through xauth and the user's own
// authorization, for an untrusted one; its cookie, or empty with the reason.
std::string untrustedCookie(const std::string& display, std::string& why)
{
    if (::access(kXauth, X_OK) != 0) {
        why = std::string(kXauth) + " is missing";
        return {};
    }
    // xauth writes a file: in a folder of our own, outside every sandbox.
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    struct stat st {};
    const std::string base = runtime && runtime[0] == '/' && ::stat(runtime, &st) == 0 && S_ISDIR(st.st_mode) ? runtime : "/tmp";
    std::string folder = base + "/sandbox-exec-XXXXXX";
    if (!::mkdtemp(folder.data())) {
        why = "cannot make a folder in " + base + ": " + std::strerror(errno);
        return {};
    }
    const std::string file = folder + "/auth";
    // An empty file to begin with, or xauth says that it is missing.
    const int made = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (made >= 0)
        ::close(made);

    int errors[2];
    if (::pipe2(errors, O_CLOEXEC) != 0) {
        why = std::string("pipe: ") + std::strerror(errno);
        removeFolder(folder);
        return {};
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, errors[1], 2);
    std::vector<std::string> args{kXauth, "-q", "-f", file, "generate", display, kCookieName, "untrusted", "timeout", kUnusedSeconds};
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, kXauth, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(errors[1]);

    std::string said;
    bool late = false;
    if (spawned == 0) {
        const long long deadline = nowMs() + kXauthMs;
        for (;;) {
            const long long left = deadline - nowMs();
            pollfd p{errors[0], POLLIN, 0};
            const int ready = left > 0 ? ::poll(&p, 1, static_cast<int>(left)) : 0;
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready <= 0) {
                late = true;
                ::kill(pid, SIGKILL);
                break;
            }
            char buf[1024];
            const ssize_t n = ::read(errors[0], buf, sizeof buf);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            if (said.size() < 65536)
                said.append(buf, static_cast<size_t>(n));
        }
    }
    ::close(errors[0]);
    int status = 0;
    while (spawned == 0 && ::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    const std::string cookie = spawned == 0 && !late && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? cookieOf(readSmallFile(file)) : std::string();
    removeFolder(folder);
    if (spawned != 0)
        why = std::string("cannot start ") + kXauth + ": " + std::strerror(spawned);
    else if (late)
        why = "xauth got no answer from the X server within " + std::to_string(kXauthMs / 1000) + " s";
    else if (cookie.empty())
        why = "xauth made no untrusted authorization" + (lastLine(said).empty() ? std::string() : ": " + lastLine(said));
    return cookie;
}

// --- The proxy -------------------------------------------------------------

// What may wait for one side before the other is read no more.
constexpr size_t kMaxPending = 256 << 10;
constexpr size_t kMaxSetup = 12 + 65536 + 65536;
constexpr int kLookEveryMs = 5000;
// How long the proxy waits for the server's answer to a question of its own
// (who owns a selection, where the focus is); the session's connections
// wait that long at most.
constexpr int kAskMs = 2000;
// A setup answer of the proxy's own connection is read to this size at most.
constexpr size_t kMaxAnswer = 1 << 20;

size_t padded(size_t n)
{
    return (n + 3) & ~static_cast<size_t>(3);
}

// A connection setup (the client's first message) for version 11.0 in the
// given byte order ('l' or 'B') with the cookie as its authorization.
std::string setupWith(char order, const std::string& versions, const std::string& cookie)
{
    auto put16 = [order](std::string& out, uint16_t v) {
        const char hi = static_cast<char>(v >> 8), lo = static_cast<char>(v & 0xff);
        out += order == 'B' ? hi : lo;
        out += order == 'B' ? lo : hi;
    };
    std::string out;
    out += order;
    out += '\0';
    out += versions;
    put16(out, static_cast<uint16_t>(std::strlen(kCookieName)));
    put16(out, static_cast<uint16_t>(cookie.size()));
    out += std::string(2, '\0');
    out += kCookieName;
    out.resize(out.size() + padded(std::strlen(kCookieName)) - std::strlen(kCookieName), '\0');
    out += cookie;
    out.resize(out.size() + padded(cookie.size()) - cookie.size(), '\0');
    return out;
}

class Proxy {
public:
    Proxy(int listener, int server, std::string name, std::string cookie, int table, int log)
        : m_listener(listener), m_server(server), m_name(std::move(name)), m_cookie(std::move(cookie)), m_slots(table), m_log(log)
    {
    }

    int run()
    {
        char mine[64] = {};
        if (::readlink("/proc/self/ns/mnt", mine, sizeof mine - 1) > 0)
            m_namespace = mine;
        // The connection that keeps the authorization alive.
        m_hold = connectServer();
        if (m_hold >= 0)
            sendAll(m_hold, setupWith('l', std::string("\x0b\x00\x00\x00", 4), m_cookie));
        m_bigRequests = bigRequestsOpcode();
        long long lookedAt = nowMs();
        for (;;) {
            std::vector<pollfd> fds;
            fds.push_back({m_listener, POLLIN, 0});
            fds.push_back({m_hold, POLLIN, 0});
            // A side that is done is not watched; nothing is read from one
            // side while the other cannot take it (or is gone).
            for (const Link& l : m_links) {
                const bool toServerOpen = l.server < 0 || !l.serverDone;
                fds.push_back({l.clientDone ? -1 : l.client,
                               static_cast<short>((toServerOpen && l.toServer.size() < kMaxPending ? POLLIN : 0) |
                                                  (l.toClient.empty() ? 0 : POLLOUT)),
                               0});
                fds.push_back({l.serverDone || l.server < 0 ? -1 : l.server,
                               static_cast<short>((!l.clientDone && l.toClient.size() < kMaxPending ? POLLIN : 0) |
                                                  (l.toServer.empty() ? 0 : POLLOUT)),
                               0});
            }
            const int ready = ::poll(fds.data(), fds.size(), kLookEveryMs);
            if (ready < 0 && errno != EINTR)
                return 1;
            if (nowMs() - lookedAt >= kLookEveryMs) {
                if (!othersInNamespace())
                    return 0;
                lookedAt = nowMs();
            }
            if (ready <= 0)
                continue;
            if (fds[1].revents) {
                char buf[4096];
                if (::read(m_hold, buf, sizeof buf) <= 0) {
                    ::close(m_hold);
                    m_hold = -1;
                }
            }
            for (size_t i = 0; i < m_links.size(); ++i) {
                Link& l = m_links[i];
                const short readable = POLLIN | POLLHUP | POLLERR;
                if (fds[2 + 2 * i].revents & readable)
                    fromClient(l);
                if ((fds[3 + 2 * i].revents & readable) && l.server >= 0)
                    fromServer(l);
                flush(l);
            }
            std::erase_if(m_links, [this](Link& l) {
                const bool over = l.failed || (l.clientDone && l.toServer.empty()) || (l.serverDone && l.toClient.empty());
                if (over) {
                    m_slots.release(l.slot);
                    ::close(l.client);
                    if (l.server >= 0)
                        ::close(l.server);
                }
                return over;
            });
            if (fds[0].revents & POLLIN) {
                const int client = ::accept4(m_listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                if (client >= 0) {
                    const long slot = m_slots.take();
                    if (slot < 0) {
                        // The server's client table is the desktop's too.
                        ::close(client);
                        if (!m_refusing)
                            say("sandbox-exec: the display refuses this session's connections past " + std::to_string(kMaxConnections) + "\n");
                        m_refusing = true;
                    } else {
                        m_refusing = false;
                        m_links.emplace_back();
                        m_links.back().client = client;
                        m_links.back().slot = slot;
                    }
                }
            }
        }
    }

private:
    struct Link {
        int client = -1;
        int server = -1;
        std::string setup;     // the client's setup, until it is whole
        std::string requests;  // the client's requests, read but not yet filtered
        std::string answer;    // the head of the server's setup answer
        std::unique_ptr<x11::RequestFilter> filter;
        long slot = -1;
        char order = 'l';
        std::string toServer;  // waiting to be written
        std::string toClient;
        bool clientDone = false;
        bool serverDone = false;
        bool failed = false;
    };

    int connectServer() const
    {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return -1;
        sockaddr_un a {};
        a.sun_family = AF_UNIX;
        if (!m_name.empty() && m_name.size() < sizeof a.sun_path - 1) {
            std::memcpy(a.sun_path + 1, m_name.data(), m_name.size());
            const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + m_name.size());
            if (::connect(fd, reinterpret_cast<sockaddr*>(&a), size) == 0)
                return fd;
        }
        if (m_server >= 0) {
            std::memset(a.sun_path, 0, sizeof a.sun_path);
            std::snprintf(a.sun_path, sizeof a.sun_path, "/proc/self/fd/%d", m_server);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
                return fd;
        }
        ::close(fd);
        return -1;
    }

    static bool sendAll(int fd, const std::string& data)
    {
        size_t at = 0;
        while (at < data.size()) {
            const ssize_t n = ::send(fd, data.data() + at, data.size() - at, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            at += static_cast<size_t>(n);
        }
        return true;
    }

    // The client's setup, once whole, goes to the server with the cookie in
    // place of what the client sent.
    void takeSetup(Link& l)
    {
        const std::string& s = l.setup;
        if (s.size() < 12)
            return;
        const char order = s[0];
        if (order != 'l' && order != 'B') {
            l.failed = true;
            return;
        }
        auto get16 = [&](size_t at) {
            const unsigned a = static_cast<unsigned char>(s[at]), b = static_cast<unsigned char>(s[at + 1]);
            return static_cast<size_t>(order == 'B' ? (a << 8 | b) : (b << 8 | a));
        };
        const size_t whole = 12 + padded(get16(6)) + padded(get16(8));
        if (s.size() < whole)
            return;
        l.server = connectServer();
        if (l.server < 0 || ::fcntl(l.server, F_SETFL, O_NONBLOCK) != 0) {
            l.failed = true;
            return;
        }
        l.toServer = setupWith(order, s.substr(2, 4), m_cookie);
        l.order = order;
        // (Asked again when the server did not answer at the start.)
        if (m_bigRequests < 0)
            m_bigRequests = bigRequestsOpcode();
        l.filter = std::make_unique<x11::RequestFilter>(order, m_bigRequests);
        l.requests = s.substr(whole);
        filterRequests(l);
        l.setup.clear();
        l.setup.shrink_to_fit();
    }

    // Reads what fd has into the buffer. False when nothing came; at the
    // connection's end (or an error) done is set.
    static bool readSome(int fd, std::string& into, bool& done)
    {
        char buf[65536];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            return false;
        if (n <= 0) {
            done = true;
            return false;
        }
        into.append(buf, static_cast<size_t>(n));
        return true;
    }

    void fromClient(Link& l)
    {
        const bool setup = l.server < 0;
        if (!readSome(l.client, setup ? l.setup : l.requests, l.clientDone)) {
            l.failed = l.failed || (setup && l.clientDone);
            return;
        }
        if (!setup) {
            filterRequests(l);
            return;
        }
        if (l.setup.size() > kMaxSetup)
            l.failed = true;
        else
            takeSetup(l);
    }

    // The client's requests through the filter; a held ConvertSelection is
    // decided on the spot.
    void filterRequests(Link& l)
    {
        for (;;) {
            if (!l.filter->feed(l.requests, l.toServer)) {
                l.failed = true;
                return;
            }
            const std::optional<x11::SelectionRequest>& held = l.filter->held();
            if (!held)
                return;
            l.filter->decide(selectionAllowed(held->selection), l.toServer);
        }
    }

    void fromServer(Link& l)
    {
        const size_t before = l.toClient.size();
        if (!readSome(l.server, l.toClient, l.serverDone))
            return;
        // The setup answer names the connection's resource-id base: what it
        // makes is the session's.
        if (l.answer.size() < 20 && l.answer != "-") {
            l.answer.append(l.toClient, before, 20 - l.answer.size());
            if (l.answer[0] != 1) {
                l.answer = "-";
            } else if (l.answer.size() >= 20) {
                const char order = l.order;
                m_mask = get32(l.answer, 16, order);
                m_slots.setBase(l.slot, get32(l.answer, 12, order));
                l.answer = "-";
            }
        }
    }

    static uint32_t get32(const std::string& s, size_t at, char order)
    {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i)
            v = v << 8 | static_cast<unsigned char>(s[at + static_cast<size_t>(order == 'B' ? i : 3 - i)]);
        return v;
    }

    void say(const std::string& line) const
    {
        if (m_log >= 0 && ::write(m_log, line.data(), line.size()) < 0) {
        }
    }

    // --- The proxy's questions to the server, on a connection of its own --

    // Reads exactly n bytes from the question connection within the time left.
    bool readExactly(std::string& into, size_t n, long long deadline)
    {
        while (into.size() < n) {
            const long long left = deadline - nowMs();
            pollfd p{m_ask, POLLIN, 0};
            const int ready = left > 0 ? ::poll(&p, 1, static_cast<int>(left)) : 0;
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready <= 0)
                return false;
            char buf[4096];
            const ssize_t got = ::read(m_ask, buf, std::min(sizeof buf, n - into.size()));
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                return false;
            into.append(buf, static_cast<size_t>(got));
        }
        return true;
    }

    void dropAsk()
    {
        if (m_ask >= 0)
            ::close(m_ask);
        m_ask = -1;
    }

    bool askReady()
    {
        if (m_ask >= 0)
            return true;
        m_ask = connectServer();
        if (m_ask < 0)
            return false;
        const long long deadline = nowMs() + kAskMs;
        std::string head;
        if (!sendAll(m_ask, setupWith('l', std::string("\x0b\x00\x00\x00", 4), m_cookie)) || !readExactly(head, 8, deadline) ||
            head[0] != 1) {
            dropAsk();
            return false;
        }
        const size_t rest = (static_cast<size_t>(static_cast<unsigned char>(head[6])) | static_cast<size_t>(static_cast<unsigned char>(head[7])) << 8) * 4;
        std::string body;
        if (rest > kMaxAnswer || !readExactly(body, rest, deadline)) {
            dropAsk();
            return false;
        }
        return true;
    }

    // Sends the requests (little-endian) and reads as many replies; an
    // error in place of a reply, or no answer in time, gives nothing.
    std::optional<std::vector<std::string>> ask(const std::string& requests, size_t replies)
    {
        if (!askReady())
            return std::nullopt;
        const long long deadline = nowMs() + kAskMs;
        if (!sendAll(m_ask, requests)) {
            dropAsk();
            return std::nullopt;
        }
        std::vector<std::string> out;
        bool failed = false;
        while (out.size() < replies) {
            std::string message;
            if (!readExactly(message, 32, deadline)) {
                dropAsk();
                return std::nullopt;
            }
            const auto type = static_cast<unsigned char>(message[0]);
            if (type == 1) {
                const size_t more = static_cast<size_t>(get32(message, 4, 'l')) * 4;
                std::string extra;
                if (more > kMaxAnswer || !readExactly(extra, more, deadline)) {
                    dropAsk();
                    return std::nullopt;
                }
                out.push_back(message + extra);
            } else if (type == 0) {
                failed = true;
                out.emplace_back();
            }
            // Events: none asked for; passed over.
        }
        if (failed)
            return std::nullopt;
        return out;
    }

    // BIG-REQUESTS' major opcode, or -1 (the long form of a request then
    // ends the connection).
    int bigRequestsOpcode()
    {
        const std::string name = "BIG-REQUESTS";
        std::string request{static_cast<char>(98), 0, static_cast<char>(2 + padded(name.size()) / 4), 0,
                            static_cast<char>(name.size()), 0, 0, 0};
        request += name;
        request.resize(4 + 4 + padded(name.size()), '\0');
        const auto replies = ask(request, 1);
        if (!replies || (*replies)[0].size() < 10 || (*replies)[0][8] == 0)
            return -1;
        return static_cast<unsigned char>((*replies)[0][9]);
    }

    static void put32(std::string& s, uint32_t v)
    {
        for (int i = 0; i < 4; ++i)
            s += static_cast<char>((v >> (8 * i)) & 0xff);
    }

    // The session may read a selection that nobody owns (the server
    // answers it so), one that a client of the session owns, and one owned
    // outside only while a window of the session has the input focus: the
    // player pastes into the game. Owner and focus are the server's as it
    // answers the proxy's own connection; a client's own taking of the
    // selection that the server has not read yet counts as the owner
    // before it, which at worst refuses.
    bool selectionAllowed(uint32_t selection)
    {
        std::string requests{static_cast<char>(23), 0, 2, 0};
        put32(requests, selection);
        requests += std::string{static_cast<char>(43), 0, 1, 0};
        const auto replies = ask(requests, 2);
        if (!replies)
            return false;
        const uint32_t owner = get32((*replies)[0], 8, 'l');
        const uint32_t focus = get32((*replies)[1], 8, 'l');
        if (owner == 0)
            return true;
        if (m_slots.ofSession(owner, m_mask))
            return true;
        // Focus None (0) and PointerRoot (1) are no window of the session.
        return focus > 1 && m_slots.ofSession(focus, m_mask);
    }

    static void writeOut(int fd, std::string& pending, bool& failed)
    {
        size_t sent = 0;
        while (sent < pending.size()) {
            const ssize_t n = ::send(fd, pending.data() + sent, pending.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && errno == EAGAIN)
                break;
            if (n <= 0) {
                failed = true;
                pending.clear();
                return;
            }
            sent += static_cast<size_t>(n);
        }
        pending.erase(0, sent);
    }

    static void flush(Link& l)
    {
        if (l.server >= 0)
            writeOut(l.server, l.toServer, l.failed);
        writeOut(l.client, l.toClient, l.failed);
    }

    // Whether a process other than this one is still in the sandbox's
    // mount namespace (only those can reach the display socket). When /proc
    // cannot be read, the answer is yes: the proxy stays rather than cut
    // the display of a running program.
    bool othersInNamespace() const
    {
        if (m_namespace.empty())
            return true;
        DIR* d = ::opendir("/proc");
        if (!d)
            return true;
        const std::string self = std::to_string(::getpid());
        bool found = false;
        while (const dirent* e = ::readdir(d)) {
            if (e->d_name[0] < '1' || e->d_name[0] > '9' || self == e->d_name)
                continue;
            char target[64] = {};
            const std::string link = std::string("/proc/") + e->d_name + "/ns/mnt";
            if (::readlink(link.c_str(), target, sizeof target - 1) > 0 && m_namespace == target) {
                found = true;
                break;
            }
        }
        ::closedir(d);
        return found;
    }

    int m_listener;
    int m_server;
    std::string m_name;
    std::string m_cookie;
    Slots m_slots;
    int m_log;
    std::string m_namespace;
    int m_hold = -1;
    int m_ask = -1;
    int m_bigRequests = -1;
    uint32_t m_mask = 0;
    bool m_refusing = false;
    std::vector<Link> m_links;
};

} // namespace

std::optional<X11> prepare(const std::string& display, std::string& why)
{
    X11 x;
    int number = 0;
    if (!parseLocal(display, number, x.screen)) {
        why = "DISPLAY=" + display + " is not a display of this machine";
        return std::nullopt;
    }
    const std::set<int> taken = abstractDisplays();
    const std::string name = kSocketFolder + std::to_string(number);
    if (taken.count(number))
        x.abstractName = name;
    if (isSocket(name))
        x.socketPath = name;
    if (x.abstractName.empty() && x.socketPath.empty()) {
        why = "the X server of DISPLAY=" + display + " has no socket here";
        return std::nullopt;
    }
    x.cookie = untrustedCookie(display, why);
    if (x.cookie.empty())
        return std::nullopt;
    x.inside = kFirstInside;
    while (taken.count(x.inside) || x.inside == number)
        ++x.inside;
    return x;
}

int listen(int inside, std::string& error)
{
    const std::string path = kSocketFolder + std::to_string(inside);
    sockaddr_un a {};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0) {
        error = path + ": " + std::strerror(errno);
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    return fd;
}

int proxy(int argc, char** argv)
{
    // It holds the cookie; nobody is to look into it.
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    ::signal(SIGPIPE, SIG_IGN);
    if (argc != 7)
        return 125;
    const int listener = std::atoi(argv[2]);
    const int secret = std::atoi(argv[3]);
    const int server = std::atoi(argv[4]);
    const std::string name = std::strcmp(argv[5], "-") == 0 ? std::string() : std::string(argv[5]);
    const int table = std::atoi(argv[6]);
    // Its one line (connections refused) goes where the command's errors go.
    const int log = ::fcntl(2, F_DUPFD_CLOEXEC, 3);
    std::vector<int> keep{listener, secret};
    for (const int fd : {server, table, log}) {
        if (fd >= 0)
            keep.push_back(fd);
    }
    detached::keepOnly(keep);
    if (::chdir("/") != 0)
        return 125;
    std::string cookie;
    char buf[64];
    ssize_t n;
    while (cookie.size() <= kCookieSize && (n = ::read(secret, buf, sizeof buf)) != 0) {
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            break;
        cookie.append(buf, static_cast<size_t>(n));
    }
    ::close(secret);
    if (cookie.size() != kCookieSize || ::fcntl(listener, F_SETFL, O_NONBLOCK) != 0)
        return 125;
    return Proxy(listener, server, name, cookie, table, log).run();
}

} // namespace sandbox::display
