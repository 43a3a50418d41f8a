#pragma once
// What the benchmarks of the launcher's queries share: a machine filled up
// to a number of processes, and a SIGCHLD counter that shows that a query
// starts no child process.

#include "platform/ChildProcess.h"

#include <QDir>
#include <QString>

#include <atomic>
#include <csignal>
#include <memory>
#include <vector>

namespace bench {

// SIGCHLD deliveries since countChildSignals() or the last reset.
inline std::atomic<int> childSignals{0};

inline void countChildSignals()
{
    struct sigaction sa {};
    sa.sa_handler = [](int) { ++childSignals; };
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGCHLD, &sa, nullptr);
}

// The processes the machine runs now.
inline int processCount()
{
    int n = 0;
    for (const QString& e : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool ok = false;
        e.toInt(&ok);
        n += ok;
    }
    return n;
}

// Sleeping processes that fill the machine up to 300 while it exists.
struct Machine {
    std::vector<std::shared_ptr<platform::ChildProcess>> sleepers;
    Machine()
    {
        const int missing = 300 - processCount();
        for (int i = 0; i < missing; ++i) {
            platform::SpawnOptions o;
            o.program = QStringLiteral("/bin/sleep");
            o.arguments = {QStringLiteral("600")};
            sleepers.push_back(platform::ChildProcess::start(o));
        }
    }
    ~Machine()
    {
        for (auto& s : sleepers) {
            s->sendSignal(SIGKILL);
            s->waitBlocking();
        }
    }
};

} // namespace bench
