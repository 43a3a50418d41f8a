// How fast the helper's output is taken in: cut into lines (64 KiB a wake,
// as the launcher reads the pipe) and each line read for its meaning. The
// lines are the chatter a streaming helper prints, none of them one the
// launcher acts on, so nothing but the reading is measured.

#include "RemoteBeta/HelperLines.h"
#include "RemoteBeta/RemoteHelper.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>

namespace {

QByteArray chatter(qsizetype size)
{
    static const char* const lines[] = {
        "[12:00:01.123] webrtc: stats: rtt=23ms jitter=2ms loss=0.0% bitrate=8123kbps fps=60\n",
        "[12:00:01.140] capture: frame 123456 encoded in 4.1 ms (keyframe no)\r\n",
        "[12:00:01.141] signalling: ping\n",
        "[12:00:01.150] input: pointer moved to 812,433 \xc3\xa9\n",
    };
    QByteArray out;
    out.reserve(size + 128);
    for (int i = 0; out.size() < size; ++i)
        out += lines[i % 4];
    return out;
}

void BM_LinesOnly(benchmark::State& state)
{
    const QByteArray data = chatter(16 << 20);
    constexpr qsizetype chunk = 64 * 1024;
    for (auto _ : state) {
        HelperLines lines;
        qsizetype count = 0;
        for (qsizetype at = 0; at < data.size(); at += chunk)
            count += lines.feed(data.constData() + at, std::min(chunk, data.size() - at)).size();
        benchmark::DoNotOptimize(count);
    }
    state.SetBytesProcessed(state.iterations() * data.size());
}
BENCHMARK(BM_LinesOnly)->Unit(benchmark::kMillisecond);

void BM_LinesRead(benchmark::State& state)
{
    const QByteArray data = chatter(16 << 20);
    constexpr qsizetype chunk = 64 * 1024;
    RemoteHelper& helper = RemoteHelper::shared();
    for (auto _ : state) {
        HelperLines lines;
        for (qsizetype at = 0; at < data.size(); at += chunk)
            for (const QString& line : lines.feed(data.constData() + at, std::min(chunk, data.size() - at)))
                helper.read(line);
    }
    state.SetBytesProcessed(state.iterations() * data.size());
}
BENCHMARK(BM_LinesRead)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
