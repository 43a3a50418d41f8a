// Engine::clientUpdatePending(manifest, prefix) over a prefix whose
// ClickOnce store holds 20,000 files: 50 installed client versions, each a
// folder of 392 files and a "manifests" folder of 8 deployment manifests
// (an older game version and other applications), plus links pointing
// outside the store. The offered version is not installed, so the whole
// store is walked. Counters: the files the walk read (must be the 400
// manifests) and the entries it met.

#include "Engine/ClientStore.h"
#include "Engine/Engine.h"
#include "Paths.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

namespace {

// Measures how long the engine takes to find that no installed client matches the offered one. The
// first call of store() lays out the prefix and later runs of the benchmark reuse it, so writing
// the files stays outside the timed loop. A separate scan after the loop supplies the walk's
// counters, because the timed call yields only a yes or no.
constexpr int kVersions = 50;
constexpr int kFilesPerVersion = 392;
constexpr int kManifestsPerVersion = 8;

// Used twice: as the manifest on offer and as the content of the file outside the store that the
// links lead to.
const QByteArray kOffered = "<assemblyIdentity name=\"MTGO.application\" version=\"3.4.200.1\" />";

void write(const QString& path, const QByteArray& data)
{
    QFile f(path);
    if (f.open(QIODevice::WriteOnly))
        f.write(data);
}

struct Store {
    QTemporaryDir dir;
    QString prefix;
    int files = 0;

    // dir has to stay declared before prefix, since members are initialised in declaration order
    // and prefix is built from its path.
    Store() : prefix(dir.path() + QStringLiteral("/prefix"))
    {
        const QString store = Paths::apps20(prefix);
        const QString outside = dir.path() + QStringLiteral("/outside");
        QDir().mkpath(outside + QStringLiteral("/manifests"));
        write(outside + QStringLiteral("/manifests/x.manifest"), kOffered);
        const QByteArray body(2000, 'x');
        for (int v = 0; v < kVersions; ++v) {
            const QString base = store + QStringLiteral("/H%1/K%1").arg(v);
            const QString client = base + QStringLiteral("/mtgo..tion_%1").arg(v, 4, 10, QLatin1Char('0'));
            QDir().mkpath(client + QStringLiteral("/de"));
            QDir().mkpath(base + QStringLiteral("/manifests"));
            for (int f = 0; f < kFilesPerVersion; ++f) {
                // Every fourth file (file0, file4, ...) goes into "de": 98 of the 392, with 294
                // beside that folder.
                write(client + (f % 4 == 0 ? QStringLiteral("/de/") : QStringLiteral("/")) + QStringLiteral("file%1.dll").arg(f), body);
                ++files;
            }
            for (int m = 0; m < kManifestsPerVersion; ++m) {
                // Only m0 names the game, with versions from 3.4.10 (v = 0) to 3.4.149 (v = 49),
                // so none equals 3.4.200.1.
                const QByteArray identity = m == 0 ? QByteArray("name=\"MTGO.application\" version=\"3.4.1") + QByteArray::number(v) + "\""
                                                   : QByteArray("name=\"Other") + QByteArray::number(m) + ".application\" version=\"1.0\"";
                write(base + QStringLiteral("/manifests/m%1.manifest").arg(m), "<assemblyIdentity " + identity + " />" + body);
                ++files;
            }
            // Neither link is counted in files. A walk that followed them would reach the offered
            // version, which the store itself does not hold.
            QFile::link(outside, base + QStringLiteral("/linked"));
            QFile::link(outside + QStringLiteral("/manifests/x.manifest"), base + QStringLiteral("/manifests/link.manifest"));
        }
    }
};

Store& store()
{
    static Store s;
    return s;
}

void BM_ClientUpdatePending(benchmark::State& state)
{
    Store& s = store();
    const QString manifest = QString::fromUtf8(kOffered);
    bool pending = false;
    for (auto _ : state) {
        pending = Engine::clientUpdatePending(manifest, s.prefix);
        benchmark::DoNotOptimize(pending);
    }
    const clientstore::ManifestScan scan = clientstore::scanManifests(
        Paths::apps20(s.prefix), "name=\"MTGO.application\" version=\"", "name=\"MTGO.application\" version=\"3.4.200.1\"");
    state.counters["files"] = s.files;
    state.counters["files_read"] = scan.filesRead;
    state.counters["entries_met"] = scan.entriesSeen;
    state.counters["pending"] = pending ? 1 : 0;
}
BENCHMARK(BM_ClientUpdatePending)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
