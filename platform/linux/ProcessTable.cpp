// The /proc process table. One query walks /proc once: per process one read
// of its command line into a reused buffer and one match of the precompiled
// pattern. No tool is started.

#include "ProcessTable.h"

#include <QHash>

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <regex.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

// A command line longer than this is matched on its beginning only.
constexpr size_t kCommandLineCap = 256 * 1024;

struct Compiled {
    regex_t re{};
    bool ok = false;
    ~Compiled()
    {
        if (ok)
            ::regfree(&re);
    }
};

std::shared_ptr<const Compiled> compiled(const QString& pattern)
{
    static std::mutex mutex;
    static QHash<QString, std::shared_ptr<const Compiled>> cache;
    std::lock_guard lock(mutex);
    auto it = cache.constFind(pattern);
    if (it != cache.constEnd())
        return *it;
    auto c = std::make_shared<Compiled>();
    c->ok = ::regcomp(&c->re, pattern.toUtf8().constData(), REG_EXTENDED | REG_NOSUB) == 0;
    cache.insert(pattern, c);
    return c;
}

bool matches(const Compiled& c, const char* text)
{
    return c.ok && ::regexec(&c.re, text, 0, nullptr, 0) == 0;
}

std::optional<pid_t> parsePid(const char* name)
{
    const char* end = name + std::strlen(name);
    pid_t pid = 0;
    auto [p, ec] = std::from_chars(name, end, pid);
    if (ec != std::errc() || p != end || pid <= 0)
        return std::nullopt;
    return pid;
}

// Reads a whole small /proc file into buf (NUL-terminated); false when it
// cannot be opened.
bool readProcFile(const char* path, std::string& buf, size_t cap)
{
    buf.clear();
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char chunk[4096];
    for (;;) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        buf.append(chunk, static_cast<size_t>(std::min<size_t>(static_cast<size_t>(n), cap - std::min(cap, buf.size()))));
        if (buf.size() >= cap)
            break;
    }
    ::close(fd);
    return true;
}

// The command line as pgrep -f sees it: arguments joined by blanks; a
// process without one (a kernel thread, a zombie) by its name.
bool commandLineOf(pid_t pid, std::string& buf)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/cmdline", pid);
    if (!readProcFile(path, buf, kCommandLineCap))
        return false;
    while (!buf.empty() && buf.back() == '\0')
        buf.pop_back();
    if (buf.empty()) {
        std::snprintf(path, sizeof path, "/proc/%d/comm", pid);
        if (!readProcFile(path, buf, 256))
            return false;
        while (!buf.empty() && (buf.back() == '\n' || buf.back() == '\0'))
            buf.pop_back();
        return true;
    }
    for (char& ch : buf)
        if (ch == '\0')
            ch = ' ';
    return true;
}

QString executableOf(pid_t pid)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/exe", pid);
    char target[4096];
    ssize_t n = ::readlink(path, target, sizeof target);
    if (n <= 0 || n >= static_cast<ssize_t>(sizeof target))
        return {};
    return QString::fromUtf8(target, static_cast<int>(n));
}

// Calls fn(pid) for every process but our own, lowest process id first.
template <typename Fn>
void forEachProcess(Fn&& fn)
{
    DIR* dir = ::opendir("/proc");
    if (!dir)
        return;
    const pid_t self = ::getpid();
    std::vector<pid_t> pids;
    pids.reserve(512);
    while (dirent* e = ::readdir(dir)) {
        if (e->d_name[0] < '1' || e->d_name[0] > '9')
            continue;
        if (auto pid = parsePid(e->d_name); pid && *pid != self)
            pids.push_back(*pid);
    }
    ::closedir(dir);
    std::sort(pids.begin(), pids.end());
    for (pid_t pid : pids)
        fn(pid);
}

class ProcTable final : public ProcessTable {
public:
    std::vector<pid_t> find(const QString& pattern) override
    {
        std::vector<pid_t> out;
        auto c = compiled(pattern);
        if (!c->ok)
            return out;
        thread_local std::string buf;
        forEachProcess([&](pid_t pid) {
            if (commandLineOf(pid, buf) && matches(*c, buf.c_str()))
                out.push_back(pid);
        });
        return out;
    }

    std::optional<pid_t> first(const QString& pattern) override
    {
        auto c = compiled(pattern);
        if (!c->ok)
            return std::nullopt;
        thread_local std::string buf;
        std::optional<pid_t> found;
        forEachProcess([&](pid_t pid) {
            if (!found && commandLineOf(pid, buf) && matches(*c, buf.c_str()))
                found = pid;
        });
        return found;
    }

    std::vector<ProcessInfo> list() override
    {
        std::vector<ProcessInfo> out;
        thread_local std::string buf;
        forEachProcess([&](pid_t pid) {
            if (!commandLineOf(pid, buf))
                return;
            out.push_back({pid, QByteArray(buf.data(), static_cast<qsizetype>(buf.size())), executableOf(pid)});
        });
        return out;
    }

    std::optional<qint64> residentBytes(pid_t pid) override
    {
        char path[64];
        std::snprintf(path, sizeof path, "/proc/%d/statm", pid);
        std::string buf;
        if (pid <= 0 || !readProcFile(path, buf, 256))
            return std::nullopt;
        // "size resident shared ..." in pages.
        const char* p = buf.c_str();
        const char* end = p + buf.size();
        long long size = 0, resident = 0;
        auto r1 = std::from_chars(p, end, size);
        if (r1.ec != std::errc() || r1.ptr == end || *r1.ptr != ' ')
            return std::nullopt;
        auto r2 = std::from_chars(r1.ptr + 1, end, resident);
        if (r2.ec != std::errc() || resident < 0)
            return std::nullopt;
        const long page = ::sysconf(_SC_PAGESIZE);
        return static_cast<qint64>(resident) * (page > 0 ? page : 4096);
    }

    std::optional<quint64> cpuTimeNs(pid_t pid) override
    {
        char path[64];
        std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
        std::string buf;
        if (pid <= 0 || !readProcFile(path, buf, 4096))
            return std::nullopt;
        // The name in parentheses may hold blanks and parentheses: fields
        // are counted from the last ')'. utime and stime are fields 14, 15.
        const size_t close = buf.rfind(')');
        if (close == std::string::npos)
            return std::nullopt;
        const char* p = buf.c_str() + close + 1;
        const char* end = buf.c_str() + buf.size();
        unsigned long long utime = 0, stime = 0;
        for (int field = 3; field <= 15 && p < end; ++field) {
            while (p < end && *p == ' ')
                ++p;
            const char* start = p;
            while (p < end && *p != ' ')
                ++p;
            if (field == 14 || field == 15) {
                unsigned long long v = 0;
                auto r = std::from_chars(start, p, v);
                if (r.ec != std::errc())
                    return std::nullopt;
                (field == 14 ? utime : stime) = v;
            }
        }
        const long ticks = ::sysconf(_SC_CLK_TCK);
        if (ticks <= 0)
            return std::nullopt;
        const unsigned long long total = utime + stime;
        return static_cast<quint64>(total / static_cast<unsigned long long>(ticks)) * 1'000'000'000ULL
            + static_cast<quint64>(total % static_cast<unsigned long long>(ticks)) * 1'000'000'000ULL
                  / static_cast<unsigned long long>(ticks);
    }

    bool kill(pid_t pid, int signo) override
    {
        if (pid <= 0 || pid == ::getpid())
            return false;
        return ::kill(pid, signo) == 0;
    }

    bool exists(pid_t pid) override
    {
        if (pid <= 0)
            return false;
        return ::kill(pid, 0) == 0 || errno == EPERM;
    }
};

ProcTable& procTable()
{
    static ProcTable table;
    return table;
}

std::atomic<ProcessTable*> g_installed{nullptr};

} // namespace

ProcessTable& ProcessTable::current()
{
    ProcessTable* t = g_installed.load();
    return t ? *t : procTable();
}

void ProcessTable::install(ProcessTable* table)
{
    g_installed.store(table);
}

std::optional<pid_t> ProcessTable::first(const QString& pattern)
{
    auto all = find(pattern);
    if (all.empty())
        return std::nullopt;
    return all.front();
}

bool commandLineMatches(const QString& pattern, const QByteArray& commandLine)
{
    auto c = compiled(pattern);
    return matches(*c, commandLine.constData());
}

} // namespace platform
