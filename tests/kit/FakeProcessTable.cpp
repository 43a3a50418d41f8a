/*
 * Stands in for the system's process table with a list that tests fill and change themselves.
 * install() puts it in place of the current table and the destructor puts the old one back;
 * between the two, code that asks the current table gets its answers from this list. One mutex
 * guards the list, the recorded signals and the recorded searches, so a test can change them while
 * other threads look.
 */
#include "tests/kit/FakeProcessTable.h"

#include <algorithm>

namespace kit {

// Restores the old table only while this one is still current; a table installed later stays in
// place.
FakeProcessTable::~FakeProcessTable()
{
    if (m_previous && &platform::ProcessTable::current() == this)
        platform::ProcessTable::install(m_previous);
}

void FakeProcessTable::install()
{
    // A second call would otherwise store this table as its own predecessor, and the destructor
    // would install an object that is going away.
    if (&platform::ProcessTable::current() == this)
        return;
    m_previous = &platform::ProcessTable::current();
    platform::ProcessTable::install(this);
}

pid_t FakeProcessTable::add(const QByteArray& commandLine, const QString& executable, qint64 residentBytes,
                            quint64 cpuTimeNs)
{
    std::lock_guard lock(m_mutex);
    // Numbers only go up, so the pid of a removed process is not given out again by this table.
    const pid_t pid = m_next++;
    Process process;
    process.pid = pid;
    process.commandLine = commandLine;
    process.executable = executable;
    process.residentBytes = residentBytes;
    process.cpuTimeNs = cpuTimeNs;
    m_processes.push_back(process);
    return pid;
}

bool FakeProcessTable::remove(pid_t pid)
{
    std::lock_guard lock(m_mutex);
    const auto before = m_processes.size();
    std::erase_if(m_processes, [pid](const Process& p) { return p.pid == pid; });
    // Compares sizes to tell whether the pid was there; an unknown pid changes nothing and gives
    // false.
    return m_processes.size() != before;
}

void FakeProcessTable::setUser(pid_t pid, uid_t user)
{
    std::lock_guard lock(m_mutex);
    // An unknown pid is ignored without a sign, here and in the other setters.
    if (Process* p = findLocked(pid))
        p->user = user;
}

void FakeProcessTable::setSandboxed(pid_t pid, bool sandboxed)
{
    std::lock_guard lock(m_mutex);
    if (Process* p = findLocked(pid))
        p->sandboxed = sandboxed;
}

bool FakeProcessTable::sandboxed(pid_t pid)
{
    std::lock_guard lock(m_mutex);
    const Process* p = findLocked(pid);
    return p && p->sandboxed;
}

void FakeProcessTable::setEnvironment(pid_t pid, const QMap<QByteArray, QByteArray>& environment)
{
    std::lock_guard lock(m_mutex);
    if (Process* p = findLocked(pid))
        p->environment = environment;
}

std::optional<uid_t> FakeProcessTable::user(pid_t pid)
{
    std::lock_guard lock(m_mutex);
    if (const Process* p = findLocked(pid))
        return p->user;
    return std::nullopt;
}

// Keeps three cases apart: an unknown pid or an environment never set is not readable; a known
// environment without the name is readable but has no value; otherwise the value is filled in.
platform::EnvironmentValue FakeProcessTable::environmentValue(pid_t pid, const QByteArray& name)
{
    std::lock_guard lock(m_mutex);
    platform::EnvironmentValue out;
    const Process* p = findLocked(pid);
    if (!p || !p->environment)
        return out;
    out.readable = true;
    if (auto it = p->environment->constFind(name); it != p->environment->constEnd())
        out.value = *it;
    return out;
}

// Takes no lock, so the caller must hold m_mutex. The pointer leads into m_processes and is good
// only until the list changes or the lock is released.
FakeProcessTable::Process* FakeProcessTable::findLocked(pid_t pid)
{
    auto it = std::find_if(m_processes.begin(), m_processes.end(), [pid](const Process& p) { return p.pid == pid; });
    return it == m_processes.end() ? nullptr : &*it;
}

void FakeProcessTable::setResident(pid_t pid, qint64 bytes)
{
    std::lock_guard lock(m_mutex);
    if (Process* p = findLocked(pid))
        p->residentBytes = bytes;
}

void FakeProcessTable::setCpuTime(pid_t pid, quint64 ns)
{
    std::lock_guard lock(m_mutex);
    if (Process* p = findLocked(pid))
        p->cpuTimeNs = ns;
}

void FakeProcessTable::addCpuTime(pid_t pid, quint64 ns)
{
    std::lock_guard lock(m_mutex);
    if (Process* p = findLocked(pid))
        p->cpuTimeNs += ns;
}

void FakeProcessTable::setSignalsEnd(bool end)
{
    std::lock_guard lock(m_mutex);
    m_signalsEnd = end;
}

void FakeProcessTable::setVanishAfterFind(bool vanish)
{
    std::lock_guard lock(m_mutex);
    m_vanishAfterFind = vanish;
}

std::vector<FakeProcessTable::Process> FakeProcessTable::processes() const
{
    std::lock_guard lock(m_mutex);
    return m_processes;
}

std::vector<FakeProcessTable::Kill> FakeProcessTable::kills() const
{
    std::lock_guard lock(m_mutex);
    return m_kills;
}

void FakeProcessTable::clearKills()
{
    std::lock_guard lock(m_mutex);
    m_kills.clear();
}

int FakeProcessTable::walks(const QString& pattern) const
{
    std::lock_guard lock(m_mutex);
    // Counts searches through find() with exactly this pattern text, including those that matched
    // nothing; list() isn't counted.
    return static_cast<int>(m_walked.count(pattern));
}

std::vector<pid_t> FakeProcessTable::find(const QString& pattern)
{
    std::lock_guard lock(m_mutex);
    m_walked << pattern;
    std::vector<pid_t> out;
    for (const Process& p : m_processes)
        if (platform::commandLineMatches(pattern, p.commandLine))
            out.push_back(p.pid);
    std::sort(out.begin(), out.end());
    // Empties the whole table, not just the matches, after the pids are collected. The caller then
    // holds pids that no longer exist, as when processes end between a search and the next
    // question. A search without a match leaves the table alone.
    if (m_vanishAfterFind && !out.empty())
        m_processes.clear();
    return out;
}

std::vector<platform::ProcessInfo> FakeProcessTable::list()
{
    std::lock_guard lock(m_mutex);
    std::vector<platform::ProcessInfo> out;
    for (const Process& p : m_processes)
        out.push_back({p.pid, p.commandLine, p.executable, p.user, QByteArray()});
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.pid < b.pid; });
    return out;
}

std::optional<qint64> FakeProcessTable::residentBytes(pid_t pid)
{
    std::lock_guard lock(m_mutex);
    if (Process* p = findLocked(pid))
        return p->residentBytes;
    // No value means no such process, which differs from a known process that uses 0 bytes.
    return std::nullopt;
}

std::optional<quint64> FakeProcessTable::cpuTimeNs(pid_t pid)
{
    std::lock_guard lock(m_mutex);
    if (Process* p = findLocked(pid))
        return p->cpuTimeNs;
    return std::nullopt;
}

bool FakeProcessTable::kill(pid_t pid, int signo)
{
    std::lock_guard lock(m_mutex);
    // A signal to an unknown pid fails and is not recorded.
    if (!findLocked(pid))
        return false;
    m_kills.push_back({pid, signo});
    // With m_signalsEnd set, a first SIGTERM is recorded and removes the process, so exists()
    // turns false and a second SIGTERM returns false with still one entry in m_kills. Other
    // signals, such as 0, are recorded but end nothing.
    if (m_signalsEnd && (signo == SIGTERM || signo == SIGKILL || signo == SIGINT))
        std::erase_if(m_processes, [pid](const Process& p) { return p.pid == pid; });
    return true;
}

bool FakeProcessTable::exists(pid_t pid)
{
    std::lock_guard lock(m_mutex);
    return findLocked(pid) != nullptr;
}

} // namespace kit
