// The /proc process table. One query walks /proc once: per process one read
// of its command line into a reused buffer and one match of the precompiled
// pattern. No tool is started.

#include "platform/ProcessTable.h"

#include "platform/ProcessSandbox.h"

#include <QHash>

#include <algorithm>
#include <atomic>

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <regex.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unordered_map>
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

// Turns the raw cmdline bytes into the command line: the arguments joined
// by blanks. A process without one (a kernel thread, a zombie) has an empty
// command line and matches nothing but an empty pattern.
void joinArguments(std::string& buf)
{
    while (!buf.empty() && buf.back() == '\0')
        buf.pop_back();
    for (char& ch : buf)
        if (ch == '\0')
            ch = ' ';
}

// Reads a cmdline file from offset 0. False when the process is gone (the
// descriptor outlived it) or the file cannot be read.
bool readCommandLine(int fd, std::string& buf)
{
    buf.clear();
    char chunk[4096];
    for (;;) {
        ssize_t n = ::pread(fd, chunk, sizeof chunk, static_cast<off_t>(buf.size()));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            break;
        buf.append(chunk, std::min<size_t>(static_cast<size_t>(n), kCommandLineCap - std::min(kCommandLineCap, buf.size())));
        if (static_cast<size_t>(n) < sizeof chunk || buf.size() >= kCommandLineCap)
            break;
    }
    joinArguments(buf);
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

// The effective user of a process: the owner of its /proc folder (as the
// kernel gives it to every process that may be looked into).
QByteArray pidNamespaceOf(pid_t pid)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/ns/pid", pid);
    char target[64];
    const ssize_t n = ::readlink(path, target, sizeof target);
    return n > 0 ? QByteArray(target, static_cast<qsizetype>(n)) : QByteArray();
}

std::optional<uid_t> userOf(pid_t pid)
{
    char path[32];
    std::snprintf(path, sizeof path, "/proc/%d", pid);
    struct stat st {};
    if (::stat(path, &st) != 0)
        return std::nullopt;
    return st.st_uid;
}

// The walk over /proc. Reading a process's command line costs an open, a
// read and a close; system calls are what a query spends its time on. So
// the descriptors of the cmdline files stay open between queries (up to a
// bound, close-on-exec) and each later query only reads them again from
// the start, which gives the current command line. A descriptor that
// outlived its process reads as an error and is opened anew (its pid may
// belong to a new process by now); those of vanished pids are closed.
class ProcWalker {
public:
    ~ProcWalker()
    {
        for (auto& [pid, fd] : m_fds)
            ::close(fd);
        if (m_dir)
            ::closedir(m_dir);
        if (m_procFd >= 0)
            ::close(m_procFd);
    }

    // Calls fn(pid, commandLine) for every process but our own, lowest
    // process id first, until fn returns false.
    template <typename Fn>
    void forEach(Fn&& fn)
    {
        std::lock_guard lock(m_mutex);
        if (!open())
            return;
        const pid_t self = ::getpid();
        m_pids.clear();
        ::rewinddir(m_dir);
        while (dirent* e = ::readdir(m_dir)) {
            if (e->d_name[0] < '1' || e->d_name[0] > '9')
                continue;
            if (auto pid = parsePid(e->d_name); pid && *pid != self)
                m_pids.push_back(*pid);
        }
        std::sort(m_pids.begin(), m_pids.end());
        prune();
        for (pid_t pid : m_pids) {
            if (!commandLine(pid))
                continue;
            if (!fn(pid, m_buf))
                break;
        }
    }

private:
    bool open()
    {
        if (m_dir)
            return true;
        m_procFd = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (m_procFd < 0)
            return false;
        const int dirFd = ::fcntl(m_procFd, F_DUPFD_CLOEXEC, 3);
        m_dir = dirFd >= 0 ? ::fdopendir(dirFd) : nullptr;
        if (!m_dir) {
            if (dirFd >= 0)
                ::close(dirFd);
            ::close(m_procFd);
            m_procFd = -1;
            return false;
        }
        // Keep well clear of the descriptor limit.
        rlimit limit{};
        if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
            m_capacity = std::min<size_t>(m_capacity, static_cast<size_t>(limit.rlim_cur / 4));
        return true;
    }

    int openCommandLine(pid_t pid)
    {
        char path[32];
        std::snprintf(path, sizeof path, "%d/cmdline", pid);
        return ::openat(m_procFd, path, O_RDONLY | O_CLOEXEC);
    }

    // m_buf = the command line of pid; false when it cannot be read.
    bool commandLine(pid_t pid)
    {
        auto it = m_fds.find(pid);
        if (it != m_fds.end()) {
            if (readCommandLine(it->second, m_buf))
                return true;
            ::close(it->second);   // its process is gone; the pid may be new
            m_fds.erase(it);
        }
        const int fd = openCommandLine(pid);
        if (fd < 0)
            return false;
        const bool ok = readCommandLine(fd, m_buf);
        if (ok && m_fds.size() < m_capacity)
            m_fds.emplace(pid, fd);
        else
            ::close(fd);
        return ok;
    }

    // Closes the descriptors of processes no longer listed.
    void prune()
    {
        for (auto it = m_fds.begin(); it != m_fds.end();) {
            if (std::binary_search(m_pids.begin(), m_pids.end(), it->first)) {
                ++it;
            } else {
                ::close(it->second);
                it = m_fds.erase(it);
            }
        }
    }

    std::mutex m_mutex;
    int m_procFd = -1;
    DIR* m_dir = nullptr;
    size_t m_capacity = 384;
    std::unordered_map<pid_t, int> m_fds;
    std::vector<pid_t> m_pids;
    std::string m_buf;
};

// The reading a SharedWalk scope shares: taken by the first query in it.
struct SharedReading {
    int depth = 0;
    bool taken = false;
    std::vector<std::pair<pid_t, std::string>> processes;
};
thread_local SharedReading t_shared;

ProcWalker& walker()
{
    static ProcWalker w;
    return w;
}

// Calls fn(pid, commandLine) for every process, as forEach of the walker,
// from the shared reading inside a SharedWalk scope.
template <typename Fn>
void forEachProcess(Fn&& fn)
{
    if (t_shared.depth == 0) {
        walker().forEach(fn);
        return;
    }
    if (!t_shared.taken) {
        t_shared.processes.clear();
        walker().forEach([](pid_t pid, const std::string& line) {
            t_shared.processes.emplace_back(pid, line);
            return true;
        });
        t_shared.taken = true;
    }
    for (const auto& [pid, line] : t_shared.processes) {
        if (!fn(pid, line))
            break;
    }
}

template <typename Fn>
void forEachMatch(const QString& pattern, Fn&& fn)
{
    const auto c = compiled(pattern);
    if (!c->ok)
        return;
    forEachProcess([&](pid_t pid, const std::string& line) { return !matches(*c, line.c_str()) || fn(pid); });
}

class ProcTable final : public ProcessTable {
public:
    std::vector<pid_t> find(const QString& pattern) override
    {
        std::vector<pid_t> out;
        forEachMatch(pattern, [&](pid_t pid) {
            out.push_back(pid);
            return true;
        });
        return out;
    }

    // Stops the walk at the first match.
    std::optional<pid_t> first(const QString& pattern) override
    {
        std::optional<pid_t> found;
        forEachMatch(pattern, [&](pid_t pid) {
            found = pid;
            return false;
        });
        return found;
    }

    std::vector<ProcessInfo> list() override
    {
        std::vector<ProcessInfo> out;
        forEachProcess([&](pid_t pid, const std::string& line) {
            out.push_back({pid, QByteArray(line.data(), static_cast<qsizetype>(line.size())), QString(), std::nullopt, QByteArray()});
            return true;
        });
        // The executables and users outside the walk's lock.
        for (ProcessInfo& p : out) {
            p.executable = executableOf(p.pid);
            p.user = userOf(p.pid);
            p.pidNamespace = pidNamespaceOf(p.pid);
        }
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
        // What was read before a signal may be gone after it.
        t_shared.taken = false;
        return ::kill(pid, signo) == 0;
    }

    bool exists(pid_t pid) override
    {
        if (pid <= 0)
            return false;
        return ::kill(pid, 0) == 0 || errno == EPERM;
    }

    int openHandle(pid_t pid) override
    {
        if (pid <= 0 || pid == ::getpid())
            return -1;
        return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));   // close-on-exec
    }
};

ProcTable& procTable()
{
    static ProcTable table;
    return table;
}

std::atomic<ProcessTable*> g_installed{nullptr};

} // namespace

SharedWalk::SharedWalk()
{
    ++t_shared.depth;
}

SharedWalk::~SharedWalk()
{
    if (--t_shared.depth == 0) {
        t_shared.taken = false;
        t_shared.processes.clear();
    }
}

ProcessTable& ProcessTable::current()
{
    ProcessTable* t = g_installed.load();
    return t ? *t : procTable();
}

void ProcessTable::install(ProcessTable* table)
{
    g_installed.store(table);
}

bool ProcessTable::sandboxed(pid_t pid)
{
    return processIsSandboxed(pid);
}

std::optional<uid_t> ProcessTable::user(pid_t pid)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/status", pid);
    std::string buf;
    if (pid <= 0 || !readProcFile(path, buf, 8192))
        return std::nullopt;
    // "Uid:\treal\teffective\tsaved\tfilesystem"
    const size_t at = buf.find("\nUid:");
    if (at == std::string::npos)
        return std::nullopt;
    const char* p = buf.c_str() + at + 5;
    const char* end = buf.c_str() + buf.size();
    uid_t values[2] = {0, 0};
    for (uid_t& value : values) {
        while (p < end && (*p == '\t' || *p == ' '))
            ++p;
        const auto r = std::from_chars(p, end, value);
        if (r.ec != std::errc())
            return std::nullopt;
        p = r.ptr;
    }
    return values[1];
}

EnvironmentValue ProcessTable::environmentValue(pid_t pid, const QByteArray& name)
{
    EnvironmentValue out;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/environ", pid);
    std::string buf;
    // An unreadable environment (another user's process) fails at the read,
    // not at the open.
    if (pid <= 0 || name.isEmpty())
        return out;
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return out;
    char chunk[4096];
    bool failed = false;
    bool cut = false;
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            failed = true;
            break;
        }
        if (n == 0)
            break;
        if (buf.size() + static_cast<size_t>(n) > kCommandLineCap) {
            cut = true;
            break;
        }
        buf.append(chunk, static_cast<size_t>(n));
    }
    ::close(fd);
    if (failed)
        return out;
    const std::string key = name.toStdString() + '=';
    size_t start = 0;
    while (start < buf.size()) {
        size_t stop = buf.find('\0', start);
        if (stop == std::string::npos)
            stop = buf.size();
        if (buf.compare(start, key.size(), key) == 0 && stop - start >= key.size()) {
            out.readable = true;
            out.value = QByteArray(buf.data() + start + key.size(), static_cast<qsizetype>(stop - start - key.size()));
            return out;
        }
        start = stop + 1;
    }
    // Past the bound the variable may still be there: that cannot be told.
    out.readable = !cut;
    return out;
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
