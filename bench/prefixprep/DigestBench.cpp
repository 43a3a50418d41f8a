// SHA-256 of a 100 MB file already in the page cache, as the download cache
// check computes it. Target: at least 1 GB/s on this machine.
#include "common/Sha256.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

namespace {

constexpr qint64 kSize = 100 << 20;

QString makeFile(QTemporaryDir& dir)
{
    const QString path = dir.filePath(QStringLiteral("NDP481.exe"));
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    QByteArray chunk(1 << 20, Qt::Uninitialized);
    for (qsizetype i = 0; i < chunk.size(); ++i)
        chunk[i] = char((i * 2654435761u) >> 24);
    for (qint64 done = 0; done < kSize; done += chunk.size())
        f.write(chunk);
    f.close();
    common::Sha256::ofFile(path);  // into the page cache
    return path;
}

void BM_DigestOfCachedFile(benchmark::State& state)
{
    QTemporaryDir dir;
    const QString path = makeFile(dir);
    for (auto _ : state)
        benchmark::DoNotOptimize(common::Sha256::ofFile(path));
    state.SetBytesProcessed(state.iterations() * kSize);
}
BENCHMARK(BM_DigestOfCachedFile)->Unit(benchmark::kMillisecond)->MinTime(2.0);

} // namespace

BENCHMARK_MAIN();
