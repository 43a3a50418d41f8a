// One tick of the install poll (Engine::readInstallStatus): the status file
// read and parsed, and the last 6 lines of an install log of 4 MB with
// prefixprep-length lines. The support folder, settings store and bundle
// are private temporary folders.

#include "Engine/Engine.h"
#include "Localisation.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <memory>

namespace {

// Lays out an install in progress on disk and times how the engine reads it back. World makes the
// folders, points the environment at them and writes the two files; main creates it first, so the
// paths are set before the benchmark asks for the engine. The files stay unchanged between ticks,
// so each iteration reads the same data.
struct World {
    QTemporaryDir dir;
    QString support() const { return dir.path() + QStringLiteral("/support"); }

    World()
    {
        for (const char* sub : {"support/logs", "home", "config", "Corvelle.app/Contents/Resources"})
            QDir().mkpath(dir.path() + QLatin1Char('/') + QLatin1String(sub));
        qputenv("MTGO_SUPPORT", QFile::encodeName(support()));
        qputenv("HOME", QFile::encodeName(dir.path() + QStringLiteral("/home")));
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(dir.path() + QStringLiteral("/config")));
        qputenv("CORVELLE_BUNDLE", QFile::encodeName(dir.path() + QStringLiteral("/Corvelle.app")));
        write(QStringLiteral("/status"), "42|Installing .NET Framework 4.8.1...\n");
        QByteArray log;
        const QByteArray line = "2026-01-31 17:04:05 +0000 install-arm64.sh: native image: System.Windows.Forms, "
                                "Version=4.0.0.0, Culture=neutral, PublicKeyToken=b77a5c561934e089\n";
        // A line is 146 bytes and the size is checked before each append, so the log ends after
        // 28,729 whole lines, at 4,194,434 bytes.
        while (log.size() < 4 * 1024 * 1024)
            log += line;
        write(QStringLiteral("/logs/install.log"), log);
    }
    void write(const QString& name, const QByteArray& data) const
    {
        QFile f(support() + name);
        f.open(QIODevice::WriteOnly | QIODevice::Truncate);
        f.write(data);
    }
};

// A pointer, so that main decides when the folders go: at the reset, after the last benchmark.
std::unique_ptr<World> g_world;

void BM_InstallPollTick(benchmark::State& state)
{
    Engine& engine = Engine::shared();
    engine.setPhase(Phase::Kind::installing);
    for (auto _ : state) {
        engine.readInstallStatus();
        benchmark::DoNotOptimize(engine.logTail());
    }
    // Checked after the loop, outside the measured time: the 42 before the bar must come back as
    // 0.42.
    if (engine.logTail().size() != 6 || engine.progress() != 0.42)
        state.SkipWithError("the tick did not read the status and the log");
}
BENCHMARK(BM_InstallPollTick)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv)
{
    g_world = std::make_unique<World>();
    QCoreApplication app(argc, argv);
    Localisation::load(QStringLiteral("en"));
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    g_world.reset();
    return 0;
}
