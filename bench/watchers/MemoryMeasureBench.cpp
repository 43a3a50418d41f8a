// One memory measurement as the low-memory watch takes it every 10 seconds
// under pressure: memory and swap figures, the compressed pool, and the
// game's memory from a walk over every process, on a machine with 300
// processes (topped up with sleeping ones). A SIGCHLD counter shows that
// the measurement starts no child process.

#include "Watchers/MemoryWatch.h"
#include "platform/ChildProcess.h"

#include <benchmark/benchmark.h>

#include <QDir>
#include <QTemporaryDir>

#include <atomic>
#include <csignal>

namespace {

std::atomic<int> g_childSignals{0};

void onChild(int)
{
    ++g_childSignals;
}

int processCount()
{
    int n = 0;
    for (const QString& e : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot))
        n += e.front().isDigit();
    return n;
}

// One shell in a session of its own keeps the sleepers; ending its group
// ends them all.
std::shared_ptr<platform::ChildProcess> fillTo(int processes)
{
    const int missing = std::max(0, processes - processCount() - 1);
    platform::SpawnOptions o;
    o.program = QStringLiteral("/bin/sh");
    o.arguments = {QStringLiteral("-c"),
                   QStringLiteral("i=0; while [ $i -lt %1 ]; do sleep 600 & i=$((i+1)); done; echo; wait").arg(missing)};
    o.newSession = true;
    int fds[2];
    if (::pipe(fds) != 0)
        return {};
    o.stdoutFd = fds[1];
    auto shell = platform::ChildProcess::start(o);
    ::close(fds[1]);
    char c;
    [[maybe_unused]] const ssize_t n = ::read(fds[0], &c, 1);   // all started
    ::close(fds[0]);
    return shell;
}

void BM_Measure(benchmark::State& state)
{
    auto shell = fillTo(300);
    state.counters["processes"] = processCount();
    g_childSignals = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(MemoryWatch::measure());
    state.counters["children_started"] = g_childSignals.load();
    if (shell && shell->started()) {
        ::kill(-shell->pid(), SIGKILL);
        shell->waitBlocking();
    }
}
BENCHMARK(BM_Measure)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv)
{
    // A support folder of its own (read, never written).
    QTemporaryDir support;
    qputenv("MTGO_SUPPORT", QFile::encodeName(support.path()));
    struct sigaction sa {};
    sa.sa_handler = onChild;
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGCHLD, &sa, nullptr);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
