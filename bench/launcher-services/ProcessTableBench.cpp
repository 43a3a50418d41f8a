// One query of the process table as the game monitor makes it every two
// seconds: "is the game running, and its pid", over a machine with 300
// processes. The machine is filled up with sleeping processes to 300 first.
// A SIGCHLD counter shows that a query starts no child process.

#include "bench/Machine.h"
#include "platform/ChildProcess.h"
#include "platform/ProcessTable.h"

#include <benchmark/benchmark.h>

#include <csignal>

namespace {

// Queries for the game's process; twice: "is it running?", then "its pid?".
void queries(benchmark::State& state, bool twice)
{
    auto& table = platform::ProcessTable::current();
    const QString pattern = QStringLiteral(R"(\\MTGO\.exe)");
    bench::childSignals = 0;
    state.counters["processes"] = bench::processCount();
    for (auto _ : state) {
        if (twice)
            benchmark::DoNotOptimize(table.any(pattern));
        benchmark::DoNotOptimize(table.first(pattern));
    }
    state.counters["children_started"] = bench::childSignals.load();
}

// One query: the game's pid, or none (which also says whether it runs).
// The game is not running: the whole table is read (the usual case).
void BM_Query_NoMatch(benchmark::State& state)
{
    bench::Machine machine;
    queries(state, false);
}
BENCHMARK(BM_Query_NoMatch)->Unit(benchmark::kMicrosecond);

void BM_IsRunningThenPid_NoMatch(benchmark::State& state)
{
    bench::Machine machine;
    queries(state, true);
}
BENCHMARK(BM_IsRunningThenPid_NoMatch)->Unit(benchmark::kMicrosecond);

// The game runs (one matching process among 300).
void BM_IsRunningThenPid_Match(benchmark::State& state)
{
    bench::Machine machine;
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
    bench::countChildSignals();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
