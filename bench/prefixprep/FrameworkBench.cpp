// The framework's installation with a synthetic package: 1,000 component
// manifests with 5,000 files (plus the fixture's own components), installed
// by the test build of prefixprep on a fresh prefix with the fake runtime,
// the installer and the shim libraries served over loopback, three rounds
// each. Printed: the wall time of the median run and of its phases (from the
// time stamps of the progress lines), the tool's peak resident memory
// (VmHWM, read while it runs, so children such as 7zz do not count) at 100
// and at 1,000 manifests, and the time of `cp -a` of the same component
// files.
// Targets: the 1,000-manifest run under 1.5 s on a quiet machine and under
// 3 s with other builds running; the manifests applied in at most 1.2x the
// time of `cp -a`; no growth of peak memory between 100 and 1,000
// manifests. The load average is printed with the figures.
//
// Usage: bench_prefixprep_framework [manifests...]   (default: 100 1000)
#include "platform/ChildProcess.h"
#include "tests/kit/FakeRuntime.h"
#include "tests/kit/FrameworkPackage.h"
#include "tests/kit/HttpTestServer.h"
#include "tests/kit/Kit.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QMap>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <vector>

namespace {

struct Run {
    double seconds = 0;
    long peakKiB = 0;
    int status = -1;
    QList<QPair<double, QString>> lines;  // time stamp, line
};

long highWaterMark(pid_t pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toLong();
    return -1;
}

// Runs the program with the environment, its standard output read line by
// line with time stamps while the peak memory is polled.
Run runTool(const QStringList& args, const QProcessEnvironment& env)
{
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0)
        return {};
    platform::SpawnOptions options;
    options.program = args.value(0);
    options.arguments = args.mid(1);
    platform::Environment environment;
    for (const QString& name : env.keys())
        environment[name] = env.value(name);
    options.environment = std::move(environment);
    options.stdinFd = platform::kInherit;
    options.stdoutFd = out[1];
    options.stderrFd = platform::kInherit;
    QElapsedTimer timer;
    timer.start();
    const auto child = platform::ChildProcess::start(options);
    ::close(out[1]);
    if (!child->started()) {
        ::close(out[0]);
        return {};
    }
    const pid_t pid = child->pid();

    Run run;
    QByteArray pending;
    bool open = true;
    while (open) {
        pollfd p{out[0], POLLIN, 0};
        if (::poll(&p, 1, 5) > 0) {
            char buffer[4096];
            const ssize_t n = ::read(out[0], buffer, sizeof buffer);
            if (n <= 0) {
                open = false;
            } else {
                pending.append(buffer, n);
                for (qsizetype lf; (lf = pending.indexOf('\n')) >= 0; pending.remove(0, lf + 1))
                    run.lines.append({timer.nsecsElapsed() / 1e9, QString::fromUtf8(pending.left(lf))});
            }
        }
        run.peakKiB = std::max(run.peakKiB, highWaterMark(pid));
    }
    const int status = child->waitBlocking();
    run.seconds = timer.nsecsElapsed() / 1e9;
    ::close(out[0]);
    run.status = child->endedBySignal() ? -1 : status;
    return run;
}

// The time stamp of the first line that begins with the text.
double at(const Run& run, const QString& head, bool last = false)
{
    double found = -1;
    for (const auto& [time, line] : run.lines)
        if (line.startsWith(head)) {
            found = time;
            if (!last)
                break;
        }
    return found;
}

double copyTree(const QString& from, const QString& to)
{
    QElapsedTimer timer;
    timer.start();
    const kit::RunResult r = kit::run(QStringLiteral("cp"), {QStringLiteral("-a"), from, to});
    const double seconds = timer.nsecsElapsed() / 1e9;
    return r.exitCode == 0 ? seconds : -1;
}

int countFiles(const QString& folder)
{
    int n = 0;
    for (const QFileInfo& info : QDir(folder).entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot))
        n += info.isDir() ? countFiles(info.filePath()) : 1;
    return n;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QList<int> sizes;
    for (int i = 1; i < argc; ++i)
        sizes << QString::fromLocal8Bit(argv[i]).toInt();
    if (sizes.isEmpty())
        sizes = {100, 1000};

    const QString tool = kit::buildDir() + QStringLiteral("/tests/prefixprep/prefixprep_testbuild");
    QMap<int, long> peaks;
    for (const int manifests : sizes) {
        QTemporaryDir dir;
        const kit::FrameworkPackage package = kit::FrameworkPackage::build(
            dir.filePath(QStringLiteral("package")), {.syntheticManifests = manifests, .filesPerManifest = 5, .syntheticFileSize = 4096});
        kit::HttpTestServer server;
        package.serve(server);
        package.writeCatalogue(dir.filePath(QStringLiteral("catalogue.json")), server, 30000);
        const kit::FakeRuntime rt = kit::FakeRuntime::create(dir.filePath(QStringLiteral("rt")));
        QDir().mkpath(dir.filePath(QStringLiteral("home/Desktop")));
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), dir.filePath(QStringLiteral("home")));
        env.insert(QStringLiteral("PREFIXPREP_TEST_CATALOGUE"), dir.filePath(QStringLiteral("catalogue.json")));
        env.remove(QStringLiteral("WINEPREFIX"));

        // Three rounds, each on a fresh prefix and cache; the median round
        // (by whole time) is shown, the peak memory is the highest.
        std::vector<std::pair<double, Run>> rounds;
        long peak = 0;
        for (int round = 0; round < 3; ++round) {
            const QString r = QStringLiteral("round%1").arg(round);
            const Run run = runTool({tool, rt.root, dir.filePath(r + QStringLiteral("/prefix")), dir.filePath(r + QStringLiteral("/cache")),
                                     dir.filePath(r + QStringLiteral("/session.log"))},
                                    env);
            if (run.status != 0 || run.lines.isEmpty() || run.lines.last().second != QLatin1String("DONE")) {
                std::fprintf(stderr, "the run with %d manifests failed (status %d): %s\n", manifests, run.status,
                             run.lines.isEmpty() ? "" : qPrintable(run.lines.last().second));
                return 1;
            }
            peak = std::max(peak, run.peakKiB);
            rounds.emplace_back(run.seconds, run);
        }
        std::sort(rounds.begin(), rounds.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        const Run& run = rounds[1].second;
        const int files = countFiles(package.componentsSource);
        std::vector<double> copies;
        for (int round = 0; round < 3; ++round)
            copies.push_back(copyTree(package.componentsSource, dir.filePath(QStringLiteral("copy%1").arg(round))));
        std::sort(copies.begin(), copies.end());
        const double copy = copies[1];
        const double download = at(run, QStringLiteral("PROGRESS unpacking")) - at(run, QStringLiteral("PROGRESS downloading"));
        const double unpack = at(run, QStringLiteral("PROGRESS installing")) - at(run, QStringLiteral("PROGRESS unpacking"));
        const double components = at(run, QStringLiteral("PROGRESS components"), true) - at(run, QStringLiteral("PROGRESS installing"));
        const double configure = at(run, QStringLiteral("PROGRESS installed")) - at(run, QStringLiteral("PROGRESS configuring"));
        const double rest = run.seconds - at(run, QStringLiteral("PROGRESS installed"));
        peaks.insert(manifests, peak);

        std::printf("%d synthetic manifests + 4 fixture manifests, %d files in the package (%.1f MB installer), median of 3 rounds\n",
                    manifests, files, package.installerSize / 1e6);
        std::printf("  whole run on a fresh prefix     : %.3f s (rounds %.3f / %.3f / %.3f)%s\n", run.seconds, rounds[0].first,
                    rounds[1].first, rounds[2].first,
                    manifests < 1000                ? ""
                        : run.seconds < 1.5         ? "  (target < 1.5 s quiet, < 3 s busy: met)"
                        : run.seconds < 3           ? "  (target < 3 s busy: met; < 1.5 s quiet: missed)"
                                                    : "  (target < 3 s: MISSED)");
        std::printf("    download of the installer     : %.3f s\n", download);
        std::printf("    unpacking (7zz, two runs)     : %.3f s\n", unpack);
        std::printf("    component manifests applied   : %.3f s\n", components);
        std::printf("    registry, activation, cleanup : %.3f s\n", configure);
        std::printf("    native images and the rest    : %.3f s\n", rest);
        std::printf("  cp -a of the component files    : %.3f s  (whole run / cp -a = %.2fx, manifests applied / cp -a = %.2fx%s)\n",
                    copy, run.seconds / copy, components / copy,
                    manifests < 1000 ? "" : components / copy <= 1.2 ? ", target <= 1.2x: met" : ", target <= 1.2x: MISSED");
        double load[3] = {0, 0, 0};
        if (::getloadavg(load, 3) == 3)
            std::printf("  load average                    : %.2f %.2f %.2f\n", load[0], load[1], load[2]);
        std::printf("  tool peak RSS (VmHWM)           : %.1f MiB\n", peak / 1024.0);
    }
    if (peaks.contains(100) && peaks.contains(1000))
        std::printf("peak RSS 1,000 vs 100 manifests: %+.1f MiB (%.2fx)\n", (peaks[1000] - peaks[100]) / 1024.0,
                    double(peaks[1000]) / double(peaks[100]));
    return 0;
}
