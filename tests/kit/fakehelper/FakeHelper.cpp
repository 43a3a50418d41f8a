// A stand-in for the Remote Play helper. It keeps the helper's side of the
// contract with the launcher and nothing more (no streaming, no signalling
// service), so tests can see what the launcher gives it and script what it
// says back.
//
// Everything it does is steered by the folder named in FAKEHELPER_DIR (no
// such variable: it prints nothing and runs until SIGTERM):
//   helper.calls         one JSON line per event, appended under a lock:
//                        {"event":"start", "argv", "cwd", "pid", "ppid",
//                         "sid", "env" (the IPAD_* values), "ticket" (the
//                         ticket file's text, or null), "ticketMode" (its
//                         permission bits in octal), "stdin", "stdout",
//                         "stderr" (what the descriptors lead to), "fds"
//                         (every open descriptor)}
//                        {"event":"signal","name":"USR1"|"TERM","pid":N}
//                        {"event":"exit","status":N,"pid":N}
//                        {"event":"probe","pid":N}
//                        {"event":"child","kind":"child"|"orphan"|"probe",
//                         "pid":N} for every process it starts
//                        Process ids are those of the /proc it sees (the
//                        launcher's and the test's view), not its own
//                        namespace's.
//   helper.<n>.script    the script of the n-th start (counted from 1), else
//   helper.script        the script of every start. Lines, done in order:
//     out <text>         a line on standard output
//     err <text>         a line on standard error
//     raw <text>         bytes on standard output, no line end added; the
//     rawerr <text>      text takes the escapes \n \r \t \0 \\ and \xNN
//     drip <ms> <text>   the bytes one write each, <ms> apart
//     repeat <n> <text>  the bytes n times in one go
//     report <text>      writes <IPAD_SUPPORT>/remote/device-report.txt (the
//                        escaped bytes), then prints the report line
//     flag on|off        keeps "ipad-connected" beside realpath(IPAD_PREFIX)
//                        modified every half second (on), or stops (off)
//     ignore-term        SIGTERM is recorded but no longer ends it
//     sleep <ms>         waits
//     exit <n>           ends with that status now
//     wait               runs until SIGTERM (also what happens at the end)
//   Floods of output (one write, for tests of how much a burst may cost):
//     numbered <n> <text>  n lines, each the text with every "%n" replaced
//                        by the line's number (from 1) and a line feed
//     flood <bytes> <text> the text with a line feed, over and over until
//                        that many bytes
//   Processes it leaves behind (each ignores SIGTERM and SIGHUP, sleeps for
//   ever and is recorded as a "child"):
//     fork-children <n>  n children of its own, in its process group
//     fork-orphan        a grandchild in a session of its own whose parent
//                        has ended
//   access               the answer to "--screen-access": "granted" exits
//                        0, "hang" never ends, "hang-fork" starts a child
//                        (recorded, kind "probe") and never ends, a number
//                        exits with it; anything else or no file exits 1.

#include "tests/kit/fakewine/Json.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

std::string g_dir;
std::atomic<bool> g_ignoreTerm{false};
std::atomic<bool> g_flagOn{false};

std::string env(const char* name)
{
    const char* v = std::getenv(name);
    return v ? v : "";
}

std::string readAll(const std::string& path, bool* ok = nullptr)
{
    std::ifstream in(path, std::ios::binary);
    if (ok)
        *ok = bool(in);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Appends one record and returns how many "start" records the file holds
// with it.
int record(const std::string& line)
{
    if (g_dir.empty())
        return 1;
    const std::string path = g_dir + "/helper.calls";
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return 1;
    ::flock(fd, LOCK_EX);
    fakewine::writeAll(fd, line + "\n");
    int starts = 0;
    std::istringstream all(readAll(path));
    for (std::string l; std::getline(all, l);)
        if (l.find("{\"event\":\"start\"") == 0)
            ++starts;
    ::flock(fd, LOCK_UN);
    ::close(fd);
    return starts;
}

std::string linkOf(const std::string& path)
{
    char buf[PATH_MAX];
    const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

std::string openDescriptors()
{
    std::string out = "[";
    DIR* d = ::opendir("/proc/self/fd");
    if (!d)
        return "[]";
    const int own = ::dirfd(d);
    bool first = true;
    while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.' || std::atoi(e->d_name) == own)
            continue;
        out += (first ? "" : ",") + std::string(e->d_name);
        first = false;
    }
    ::closedir(d);
    return out + "]";
}

std::string ipadEnvironment()
{
    std::string out = "{";
    bool first = true;
    for (char** e = environ; e && *e; ++e) {
        if (std::strncmp(*e, "IPAD_", 5) != 0)
            continue;
        const char* eq = std::strchr(*e, '=');
        if (!eq)
            continue;
        out += (first ? "" : ",") + fakewine::quote(std::string(*e, static_cast<size_t>(eq - *e))) + ":" + fakewine::quote(eq + 1);
        first = false;
    }
    return out + "}";
}

std::string unescape(const std::string& text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        const char c = text[++i];
        switch (c) {
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case '0': out += '\0'; break;
        case 'x':
            if (i + 2 < text.size()) {
                out += static_cast<char>(std::strtol(text.substr(i + 1, 2).c_str(), nullptr, 16));
                i += 2;
            }
            break;
        default: out += c;
        }
    }
    return out;
}

void put(int fd, const std::string& bytes)
{
    fakewine::writeAll(fd, bytes);
}

std::string flagPath()
{
    const std::string prefix = env("IPAD_PREFIX");
    char real[PATH_MAX];
    const std::string resolved = ::realpath(prefix.c_str(), real) ? std::string(real) : prefix;
    const auto slash = resolved.rfind('/');
    return (slash == std::string::npos ? std::string(".") : resolved.substr(0, slash)) + "/ipad-connected";
}

// Keeps the device flag fresh while g_flagOn, as whoever knows of a
// connected device does.
void flagKeeper()
{
    for (;;) {
        if (g_flagOn) {
            const std::string path = flagPath();
            const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
            if (fd >= 0) {
                ::futimens(fd, nullptr);
                ::close(fd);
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
}

// The flood verbs; false for any other word.
bool flood(const std::string& word, const std::string& rest)
{
    const auto gap = rest.find(' ');
    const long n = std::atol(rest.substr(0, gap).c_str());
    const std::string text = gap == std::string::npos ? std::string() : unescape(rest.substr(gap + 1));
    std::string all;
    if (word == "numbered") {
        for (long i = 1; i <= n; ++i) {
            std::string line = text;
            for (size_t at = line.find("%n"); at != std::string::npos; at = line.find("%n", at))
                line.replace(at, 2, std::to_string(i));
            all += line + "\n";
        }
    } else if (word == "flood") {
        while (static_cast<long>(all.size()) < n)
            all += text + "\n";
        all.resize(static_cast<size_t>(std::max(n, 0L)));
    } else {
        return false;
    }
    put(1, all);
    return true;
}

// This process's id, its parent's and its session's as the /proc it sees
// has them (fields 1, 4 and 6 of /proc/self/stat): in a PID namespace of
// its own, the ids its starter and the tests know it by.
struct Ids {
    long pid = 0, ppid = 0, sid = 0;
};

Ids ids()
{
    Ids out;
    const std::string stat = readAll("/proc/self/stat");
    const auto close = stat.rfind(')');
    char state = 0;
    long pgrp = 0;
    if (close == std::string::npos ||
        std::sscanf(stat.c_str(), "%ld", &out.pid) != 1 ||
        std::sscanf(stat.c_str() + close + 1, " %c %ld %ld %ld", &state, &out.ppid, &pgrp, &out.sid) != 4)
        out = Ids{::getpid(), ::getppid(), ::getsid(0)};
    return out;
}

long g_pid = 0;

std::string pidText()
{
    return std::to_string(g_pid ? g_pid : ::getpid());
}

[[noreturn]] void finish(int status)
{
    record("{\"event\":\"exit\",\"status\":" + std::to_string(status) + ",\"pid\":" + pidText() + "}");
    ::_exit(status);
}

void signalWatcher(sigset_t set)
{
    for (;;) {
        int signo = 0;
        if (::sigwait(&set, &signo) != 0)
            continue;
        record(std::string("{\"event\":\"signal\",\"name\":\"") + (signo == SIGUSR1 ? "USR1" : "TERM") +
               "\",\"pid\":" + pidText() + "}");
        if (signo == SIGTERM && !g_ignoreTerm)
            finish(0);
    }
}

// Starts a process that ignores SIGTERM and SIGHUP and sleeps for ever,
// recorded as a child of that kind, and returns once it is recorded. An
// orphan is a grandchild in a session of its own whose parent has ended.
void leaveChild(const char* kind, bool orphan)
{
    int ready[2];
    if (::pipe(ready) != 0)
        return;
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(ready[0]);
        ::signal(SIGTERM, SIG_IGN);
        ::signal(SIGHUP, SIG_IGN);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        if (orphan) {
            ::setsid();
            if (::fork() != 0)
                ::_exit(0);
        }
        g_pid = ids().pid;
        record(std::string("{\"event\":\"child\",\"kind\":\"") + kind + "\",\"pid\":" + pidText() + "}");
        ::close(ready[1]);
        for (;;)
            ::pause();
    }
    ::close(ready[1]);
    char c;
    while (::read(ready[0], &c, 1) < 0 && errno == EINTR) {
    }
    ::close(ready[0]);
    if (orphan && child > 0)
        ::waitpid(child, nullptr, 0);
}

int probe()
{
    g_pid = ids().pid;
    record("{\"event\":\"probe\",\"pid\":" + pidText() + "}");
    bool ok = false;
    std::string answer = readAll(g_dir + "/access", &ok);
    while (!answer.empty() && (answer.back() == '\n' || answer.back() == ' '))
        answer.pop_back();
    if (!ok || g_dir.empty())
        return 1;
    if (answer == "granted")
        return 0;
    if (answer == "hang")
        for (;;)
            ::pause();
    if (answer == "hang-fork") {
        leaveChild("probe", false);
        for (;;)
            ::pause();
    }
    char* end = nullptr;
    const long status = std::strtol(answer.c_str(), &end, 10);
    return end != answer.c_str() && *end == '\0' ? static_cast<int>(status) : 1;
}

} // namespace

int main(int argc, char** argv)
{
    g_dir = env("FAKEHELPER_DIR");
    if (argc == 2 && std::strcmp(argv[1], "--screen-access") == 0)
        return probe();

    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR1);
    sigaddset(&set, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);

    char cwd[PATH_MAX];
    const std::string ticketFile = env("IPAD_TICKET_FILE");
    bool haveTicket = false;
    const std::string ticket = ticketFile.empty() ? std::string() : readAll(ticketFile, &haveTicket);
    struct stat ticketStat{};
    const bool statted = !ticketFile.empty() && ::stat(ticketFile.c_str(), &ticketStat) == 0;
    char mode[8] = "";
    if (statted)
        std::snprintf(mode, sizeof mode, "%o", ticketStat.st_mode & 07777);
    const Ids own = ids();
    g_pid = own.pid;
    const std::string line =
        "{\"event\":\"start\",\"argv\":" + fakewine::stringArray(argc, argv) +
        ",\"cwd\":" + fakewine::quote(::getcwd(cwd, sizeof cwd) ? cwd : "") +
        ",\"pid\":" + std::to_string(own.pid) + ",\"ppid\":" + std::to_string(own.ppid) +
        ",\"sid\":" + std::to_string(own.sid) + ",\"env\":" + ipadEnvironment() +
        ",\"ticket\":" + (haveTicket ? fakewine::quote(ticket) : std::string("null")) +
        ",\"ticketMode\":" + fakewine::quote(mode) + ",\"stdin\":" + fakewine::quote(linkOf("/proc/self/fd/0")) +
        ",\"stdout\":" + fakewine::quote(linkOf("/proc/self/fd/1")) +
        ",\"stderr\":" + fakewine::quote(linkOf("/proc/self/fd/2")) + ",\"fds\":" + openDescriptors() + "}";
    const int start = record(line);

    std::thread(signalWatcher, set).detach();
    std::thread(flagKeeper).detach();

    bool found = false;
    std::string script = g_dir.empty() ? std::string() : readAll(g_dir + "/helper." + std::to_string(start) + ".script", &found);
    if (!found && !g_dir.empty())
        script = readAll(g_dir + "/helper.script");
    std::istringstream lines(script);
    for (std::string l; std::getline(lines, l);) {
        const auto space = l.find(' ');
        const std::string word = l.substr(0, space);
        const std::string rest = space == std::string::npos ? std::string() : l.substr(space + 1);
        if (word == "out") {
            put(1, rest + "\n");
        } else if (word == "err") {
            put(2, rest + "\n");
        } else if (word == "raw") {
            put(1, unescape(rest));
        } else if (word == "rawerr") {
            put(2, unescape(rest));
        } else if (word == "drip") {
            const auto gap = rest.find(' ');
            const int ms = std::atoi(rest.substr(0, gap).c_str());
            const std::string bytes = gap == std::string::npos ? std::string() : unescape(rest.substr(gap + 1));
            for (char c : bytes) {
                put(1, std::string(1, c));
                std::this_thread::sleep_for(std::chrono::milliseconds(ms));
            }
        } else if (word == "repeat") {
            const auto gap = rest.find(' ');
            const long n = std::atol(rest.substr(0, gap).c_str());
            const std::string bytes = gap == std::string::npos ? std::string() : unescape(rest.substr(gap + 1));
            std::string all;
            all.reserve(bytes.size() * static_cast<size_t>(n));
            for (long i = 0; i < n; ++i)
                all += bytes;
            put(1, all);
        } else if (word == "report") {
            const std::string folder = env("IPAD_SUPPORT") + "/remote";
            ::mkdir(folder.c_str(), 0755);
            std::ofstream(folder + "/device-report.txt", std::ios::binary | std::ios::trunc) << unescape(rest);
            put(1, "[12:00:00] device problem report saved\n");
        } else if (word == "flag") {
            g_flagOn = rest == "on";
        } else if (word == "ignore-term") {
            g_ignoreTerm = true;
        } else if (word == "sleep") {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::atol(rest.c_str())));
        } else if (word == "exit") {
            finish(std::atoi(rest.c_str()));
        } else if (word == "wait") {
            break;
        } else if (word == "fork-children") {
            for (long i = 0; i < std::atol(rest.c_str()); ++i)
                leaveChild("child", false);
        } else if (word == "fork-orphan") {
            leaveChild("orphan", true);
        } else {
            flood(word, rest);
        }
    }
    for (;;)
        ::pause();
}
