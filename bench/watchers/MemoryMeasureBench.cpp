// One memory measurement as the low-memory watch takes it every 10 seconds
// under pressure: memory and swap figures, the compressed pool, and the
// game's memory from a walk over every process, on a machine with 300
// processes (filled up with sleeping ones). A SIGCHLD counter shows that
// the measurement starts no child process.

#include "Watchers/MemoryWatch.h"
#include "bench/Machine.h"

#include <benchmark/benchmark.h>

#include <QTemporaryDir>

namespace {

void BM_Measure(benchmark::State& state)
{
    bench::Machine machine;
    state.counters["processes"] = bench::processCount();
    bench::childSignals = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(MemoryWatch::measure());
    state.counters["children_started"] = bench::childSignals.load();
}
BENCHMARK(BM_Measure)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv)
{
    // A support folder of its own (read, never written).
    QTemporaryDir support;
    qputenv("MTGO_SUPPORT", QFile::encodeName(support.path()));
    bench::countChildSignals();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
