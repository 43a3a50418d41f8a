// One query of the process table as the game monitor makes it every two
// seconds: "is the game running, and its pid", over a machine with 300
// processes. The machine is filled up with sleeping processes to 300 first.
// A SIGCHLD counter shows that a query starts no child process.

#include "platform/ChildProcess.h"
#include "platform/ProcessTable.h"

#include <benchmark/benchmark.h>

#include <QDir>

#include <atomic>
#include <csignal>
#include <memory>
#include <vector>

namespace {

std::atomic<int> g_childSignals{0};

void onChild(int)
{
    ++g_childSignals;
}

int processCount()
{
    int n = 0;
    for (const QString& e : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool ok = false;
        e.toInt(&ok);
        n += ok;
    }
    return n;
}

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

// Queries for the game's process; twice: "is it running?", then "its pid?".
void queries(benchmark::State& state, bool twice)
{
    auto& table = platform::ProcessTable::current();
    const QString pattern = QStringLiteral(R"(\\MTGO\.exe)");
    g_childSignals = 0;
    state.counters["processes"] = processCount();
    for (auto _ : state) {
        if (twice)
            benchmark::DoNotOptimize(table.any(pattern));
        benchmark::DoNotOptimize(table.first(pattern));
    }
    state.counters["children_started"] = g_childSignals.load();
}

// One query: the game's pid, or none (which also says whether it runs).
// The game is not running: the whole table is read (the usual case).
void BM_Query_NoMatch(benchmark::State& state)
{
    Machine machine;
    queries(state, false);
}
BENCHMARK(BM_Query_NoMatch)->Unit(benchmark::kMicrosecond);

void BM_IsRunningThenPid_NoMatch(benchmark::State& state)
{
    Machine machine;
    queries(state, true);
}
BENCHMARK(BM_IsRunningThenPid_NoMatch)->Unit(benchmark::kMicrosecond);

// The game runs (one matching process among 300).
void BM_IsRunningThenPid_Match(benchmark::State& state)
{
    Machine machine;
    platform::SpawnOptions o;
    o.program = QStringLiteral("/bin/sh");
    o.arguments = {QStringLiteral("-c"), QStringLiteral("sleep 600; : 'C:\\users\\me\\MTGO.exe'")};
    o.newSession = true;
    auto game = platform::ChildProcess::start(o);
    queries(state, true);
    ::kill(-game->pid(), SIGKILL);
    game->waitBlocking();
}
BENCHMARK(BM_IsRunningThenPid_Match)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv)
{
    struct sigaction sa {};
    sa.sa_handler = onChild;
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGCHLD, &sa, nullptr);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
