/*
 * Stores the connections as lines of text and rewrites the whole table on each change: take,
 * setBase and release lock it, load the lines, alter them and store them back. load drops the
 * lines of processes that are gone, so the next store clears them from the file. load and store
 * take no lock themselves, so the caller must hold one Locked across both.
 */
#include "sandbox/DisplaySlots.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <sstream>

namespace sandbox::display {

namespace {

// The table never grows past this: a few lines of each live proxy.
constexpr size_t kMaxTable = 64 << 10;

class Locked {
public:
    explicit Locked(int fd) : m_fd(fd)
    {
        // A signal can break off the wait, hence the retry on EINTR. A table in memory has
        // descriptor -1 and skips the lock.
        while (m_fd >= 0 && ::flock(m_fd, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
    ~Locked()
    {
        if (m_fd >= 0)
            ::flock(m_fd, LOCK_UN);
    }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

private:
    int m_fd;
};

} // namespace

unsigned long long startTime(long pid)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    char buf[1024];
    const ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0)
        return 0;
    const std::string stat(buf, static_cast<size_t>(n));
    // The name may itself hold spaces and brackets, as in "12 (a) b) S 1", so the last ')' ends
    // it. Field 3, here "S", starts two characters further on.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    // Field 3 is the first after the name; the start time is field 22.
    for (int i = 3; i <= 22; ++i) {
        if (!(fields >> field))
            return 0;
    }
    return std::strtoull(field.c_str(), nullptr, 10);
}

Slots::Slots(int fd) : m_fd(fd), m_pid(::getpid()), m_start(startTime(::getpid())) {}

std::vector<Slots::Entry> Slots::parse(const std::string& text)
{
    std::vector<Entry> out;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        Entry e;
        std::string base;
        // Lines that do not parse are left out. At most 8 hexadecimal digits keep the base within
        // 32 bits: "1e00000" becomes 0x1e00000.
        if (words >> e.pid >> e.start >> e.id >> base && e.pid > 0 && base.size() <= 8)
            e.base = static_cast<uint32_t>(std::strtoul(base.c_str(), nullptr, 16));
        else
            continue;
        out.push_back(e);
    }
    return out;
}

std::string Slots::format(const std::vector<Entry>& entries)
{
    std::string out;
    for (const Entry& e : entries) {
        char line[128];
        std::snprintf(line, sizeof line, "%ld %llu %ld %x\n", e.pid, e.start, e.id, e.base);
        out += line;
    }
    return out;
}

bool Slots::alive(const Entry& e) const
{
    if (e.pid == m_pid && e.start == m_start)
        return true;
    // Without /proc to look in, a line stays: counted rather than lost.
    struct stat st {};
    if (::stat("/proc/self/stat", &st) != 0)
        return true;
    // startTime gives 0 for a process that is gone, so a line whose own start is 0 must not match
    // it.
    return startTime(e.pid) == e.start && e.start != 0;
}

std::vector<Slots::Entry> Slots::load()
{
    if (m_fd < 0)
        return m_own;
    std::string text;
    char buf[4096];
    off_t at = 0;
    ssize_t n;
    // pread takes its own offset, so the descriptor's file position plays no part.
    while (text.size() < kMaxTable && (n = ::pread(m_fd, buf, sizeof buf, at)) > 0) {
        text.append(buf, static_cast<size_t>(n));
        at += n;
    }
    std::vector<Entry> entries = parse(text);
    std::erase_if(entries, [this](const Entry& e) { return !alive(e); });
    return entries;
}

void Slots::store(const std::vector<Entry>& entries)
{
    if (m_fd < 0) {
        m_own = entries;
        return;
    }
    const std::string text = format(entries);
    // Emptied first, or a shorter table would leave the tail of the old one behind it.
    if (::ftruncate(m_fd, 0) != 0)
        return;
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::pwrite(m_fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        done += static_cast<size_t>(n);
    }
}

long Slots::take()
{
    Locked lock(m_fd);
    std::vector<Entry> entries = load();
    if (entries.size() >= static_cast<size_t>(kMaxConnections))
        return -1;
    // IDs are not reused within a proxy. Base 0 keeps the line from matching in ofSession until
    // setBase fills it in.
    const long id = m_next++;
    entries.push_back({m_pid, m_start, id, 0});
    store(entries);
    return id;
}

void Slots::setBase(long id, uint32_t base)
{
    Locked lock(m_fd);
    std::vector<Entry> entries = load();
    for (Entry& e : entries) {
        // Each proxy counts its IDs from 1, so the ID alone could hit another proxy's line.
        if (e.pid == m_pid && e.start == m_start && e.id == id)
            e.base = base;
    }
    store(entries);
}

void Slots::release(long id)
{
    Locked lock(m_fd);
    std::vector<Entry> entries = load();
    std::erase_if(entries, [&](const Entry& e) { return e.pid == m_pid && e.start == m_start && e.id == id; });
    store(entries);
}

bool Slots::ofSession(uint32_t resource, uint32_t mask)
{
    if (resource == 0 || mask == 0)
        return false;
    Locked lock(m_fd);
    for (const Entry& e : load()) {
        // With mask 0x1fffff, resource 0x1e00007 gives base 0x1e00000. Lines still at base 0 are
        // passed over, or they would claim ids that lie wholly within the mask.
        if (e.base != 0 && (resource & ~mask) == e.base)
            return true;
    }
    return false;
}

} // namespace sandbox::display
