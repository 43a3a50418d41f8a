#pragma once
// The X connections of one sandbox session, counted across its proxies.
//
// A session's runs each have a display proxy of their own, all in the
// session's PID namespace. Their connections are written down in one table,
// the session folder's "display" file (mode 0600, opened outside the
// sandbox and handed to each proxy as a descriptor; no command holds it),
// one line a connection:
//
//   PID START ID BASE
//
// PID and START the proxy (its process id in the namespace and its start
// time, so a proxy that died without removing its lines no longer counts),
// ID the connection's number within that proxy, BASE the resource-id base
// the server gave it (hexadecimal, 0 until its setup is answered). Every
// reading and writing is done under an flock of the file. Without a session
// the table is the proxy's own, in memory.
//
// It answers two questions: may one more connection of the session reach
// the server (at most kMaxConnections at once, so outside programs always
// find slots free in the server's client table), and was a window (or any
// resource) made by a connection of the session.

#include <cstdint>
#include <string>
#include <vector>

namespace sandbox::display {

constexpr int kMaxConnections = 64;

class Slots {
public:
    // fd: the table, or -1 for a table of this proxy alone.
    explicit Slots(int fd);

    // Takes a slot for a new connection of this proxy: its ID, or -1 when
    // the session holds kMaxConnections already.
    long take();
    // The connection's resource-id base, once its setup is answered.
    void setBase(long id, uint32_t base);
    void release(long id);
    // Whether the resource id was made by a connection of the session;
    // mask: the server's resource-id mask.
    bool ofSession(uint32_t resource, uint32_t mask);

    struct Entry {
        long pid = 0;
        unsigned long long start = 0;
        long id = 0;
        uint32_t base = 0;
    };

    // For the tests: the table's lines as read, and back.
    static std::vector<Entry> parse(const std::string& text);
    static std::string format(const std::vector<Entry>& entries);

private:
    std::vector<Entry> load();
    void store(const std::vector<Entry>& entries);
    bool alive(const Entry& e) const;

    int m_fd;
    long m_pid;
    unsigned long long m_start;
    long m_next = 1;
    std::vector<Entry> m_own;   // the table when there is no file
};

// A process's start time (field 22 of /proc/PID/stat); 0 when unreadable.
unsigned long long startTime(long pid);

} // namespace sandbox::display
