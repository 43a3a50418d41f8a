// The support report over 5 logs of 200 MB: Engine::makeSupportZip() with
// the sender's cap of 3,000,000 bytes per log against `tail -c` of each log
// plus `zip -r -y -q`, and without a cap (1 GB of logs). Each report runs in
// a process of its own (three rounds, medians); that process prints the
// bytes it read itself (/proc/self/io rchar, zip's reading not included),
// its resident memory before the report and at its peak while the report
// is made, and the longest gap between two ticks of a 1 ms timer on its
// main thread.
//
// With --report SUPPORT CAP (0: no cap) the program is the reporting
// process: it first copies the logs as the report does, alone, to count
// what that reads (the report's own figure would include zip's reading of
// the copy, which the kernel adds to ours when zip ends), then times the
// report itself.

#include "Engine/Engine.h"
#include "Engine/SupportReport.h"
#include "bench/MainThread.h"
#include "bench/Processes.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr int kLogs = 5;
constexpr qint64 kLogSize = 200'000'000;

qint64 bytesRead()
{
    QFile io(QStringLiteral("/proc/self/io"));
    if (!io.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : io.readAll().split('\n'))
        if (line.startsWith("rchar:"))
            return line.mid(6).trimmed().toLongLong();
    return -1;
}

QCoro::Task<> makeReport(std::optional<qint64> cap, qint64* elapsedNs, bool* ok)
{
    QElapsedTimer timer;
    timer.start();
    const std::optional<QString> archive = co_await Engine::shared().makeSupportZip(cap);
    *elapsedNs = timer.nsecsElapsed();
    *ok = archive.has_value();
    if (archive)
        supportreport::discardArchive(*archive);
    QCoreApplication::exit(*ok ? 0 : 1);
}

int reportMain(int argc, char** argv)
{
    ::setenv("MTGO_SUPPORT", argv[2], 1);
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QGuiApplication app(argc, argv);
    const qint64 capValue = QByteArray(argv[3]).toLongLong();
    const std::optional<qint64> cap = capValue > 0 ? std::optional<qint64>(capValue) : std::nullopt;
    Engine::shared();

    bench::MainThreadWatch watch;
    qint64 logsRead = 0;
    {
        const QString scratch = QDir::tempPath() + QStringLiteral("/measure");
        const qint64 before = bytesRead();
        supportreport::copyLogs(QString::fromLocal8Bit(argv[2]) + QStringLiteral("/logs"), scratch, cap);
        logsRead = bytesRead() - before;
        QDir(scratch).removeRecursively();
    }
    const long start = bench::residentKiB();
    qint64 elapsedNs = 0;
    bool ok = false;
    QTimer::singleShot(0, &app, [&] {
        watch.start();
        makeReport(cap, &elapsedNs, &ok);
    });
    const int status = app.exec();
    std::printf("%lld %ld %ld %.1f %.1f %.3f\n", static_cast<long long>(logsRead), start, watch.peakKiB(),
                watch.longestGapMs(), watch.longestOwnGapMs(), elapsedNs / 1e9);
    return status;
}

// Log-like text: numbered lines, so that zip has something to do.
bool writeLog(const QString& path, qint64 size, int seed)
{
    QFile out(path);
    if (!out.open(QIODevice::WriteOnly))
        return false;
    QByteArray block;
    for (int line = 0; block.size() < 4'000'000; ++line)
        block += QStringLiteral("0024:trace:d3d:wined3d_device_%1 frame %2 seed %3 ok\n")
                     .arg(line % 97)
                     .arg(line)
                     .arg(seed)
                     .toUtf8();
    for (qint64 done = 0; done < size;) {
        const qint64 n = std::min<qint64>(block.size(), size - done);
        if (out.write(block.constData(), n) != n)
            return false;
        done += n;
    }
    return true;
}

struct Round {
    double seconds = 0;
    qint64 read = 0;
    long start = 0;
    long peak = 0;
    double stall = 0;
    double ownStall = 0;
};

bool report(const std::string& self, const std::string& support, qint64 cap, Round* r)
{
    const bench::Sample s = bench::runProcess({self, "--report", support, std::to_string(cap)});
    if (s.status != 0)
        return false;
    long long read = 0;
    std::sscanf(s.out.c_str(), "%lld %ld %ld %lf %lf %lf", &read, &r->start, &r->peak, &r->stall, &r->ownStall,
                &r->seconds);
    r->read = read;
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 4 && std::string(argv[1]) == "--report")
        return reportMain(argc, argv);

    QTemporaryDir dir;
    const QString support = dir.filePath(QStringLiteral("support"));
    const QString logs = support + QStringLiteral("/logs");
    QDir().mkpath(logs);
    QStringList logFiles;
    for (int i = 0; i < kLogs; ++i) {
        logFiles << logs + QStringLiteral("/wine-%1.log").arg(i);
        if (!writeLog(logFiles.last(), kLogSize, i))
            return 1;
    }
    const std::string temp = dir.filePath(QStringLiteral("tmp")).toStdString();
    QDir().mkpath(QString::fromStdString(temp));
    ::setenv("TMPDIR", temp.c_str(), 1);
    ::setenv("HOME", dir.path().toLocal8Bit().constData(), 1);
    ::setenv("XDG_CONFIG_HOME", dir.filePath(QStringLiteral("config")).toLocal8Bit().constData(), 1);
    const QString runtime = dir.filePath(QStringLiteral("runtime"));
    QDir().mkpath(runtime);
    QFile::setPermissions(runtime, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    ::setenv("XDG_RUNTIME_DIR", runtime.toLocal8Bit().constData(), 1);

    // The same work by hand: each log's end into a folder, then zip.
    std::string byHand = "set -e; cd \"$1\"; mkdir -p r/logs; for f in \"$0\"/*.log; do tail -c 3000000 \"$f\" > r/logs/\"${f##*/}\"; done; "
                         "zip -r -y -q r.zip r; rm -rf r r.zip";

    std::vector<double> tailZip, capped, uncapped, cappedStalls, uncappedStalls, uncappedOwnStalls;
    qint64 cappedRead = 0, uncappedRead = 0;
    long cappedStart = 0, cappedPeak = 0, uncappedStart = 0, uncappedPeak = 0;
    for (int round = 0; round < 3; ++round) {
        const bench::Sample t = bench::runProcess({"/bin/sh", "-c", byHand, logs.toStdString(), temp});
        Round c, u;
        if (t.status != 0 || !report(argv[0], support.toStdString(), supportreport::kSenderCap, &c) ||
            !report(argv[0], support.toStdString(), 0, &u)) {
            std::fprintf(stderr, "a run failed\n");
            return 1;
        }
        tailZip.push_back(t.seconds);
        capped.push_back(c.seconds);
        uncapped.push_back(u.seconds);
        cappedStalls.push_back(c.stall);
        uncappedStalls.push_back(u.stall);
        uncappedOwnStalls.push_back(u.ownStall);
        cappedRead = std::max(cappedRead, c.read);
        uncappedRead = std::max(uncappedRead, u.read);
        cappedStart = std::max(cappedStart, c.start);
        cappedPeak = std::max(cappedPeak, c.peak);
        uncappedStart = std::max(uncappedStart, u.start);
        uncappedPeak = std::max(uncappedPeak, u.peak);
        if (!QDir(QString::fromStdString(temp)).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot).isEmpty()) {
            std::fprintf(stderr, "the report left something in the temporary folder\n");
            return 1;
        }
    }
    const qint64 readLimit = kLogs * (supportreport::kSenderCap + 64 * 1024);
    std::printf("%d logs of %lld MB, median of 3 rounds (each report its own process)\n", kLogs,
                static_cast<long long>(kLogSize / 1'000'000));
    std::printf("  tail -c 3000000 + zip         : %.3f s\n", bench::median(tailZip));
    std::printf("  makeSupportZip, capped        : %.3f s  (%.2fx tail + zip)\n", bench::median(capped),
                bench::median(capped) / bench::median(tailZip));
    std::printf("    bytes read of the logs      : %lld (limit %lld: cap + 64 KiB per log)  %s\n",
                static_cast<long long>(cappedRead), static_cast<long long>(readLimit), cappedRead <= readLimit ? "ok" : "OVER");
    std::printf("    resident memory             : %.1f MiB before, %.1f MiB peak (+%.1f MiB, limit 32)  %s\n",
                cappedStart / 1024.0, cappedPeak / 1024.0, (cappedPeak - cappedStart) / 1024.0,
                cappedPeak - cappedStart < 32 * 1024 ? "ok" : "OVER");
    std::printf("    longest main-thread stall   : %.1f ms (median), %.1f ms (worst)\n", bench::median(cappedStalls),
                *std::max_element(cappedStalls.begin(), cappedStalls.end()));
    std::printf("  makeSupportZip, no cap (1 GB) : %.3f s\n", bench::median(uncapped));
    std::printf("    bytes read of the logs      : %lld\n", static_cast<long long>(uncappedRead));
    std::printf("    resident memory             : %.1f MiB before, %.1f MiB peak (+%.1f MiB)\n", uncappedStart / 1024.0,
                uncappedPeak / 1024.0, (uncappedPeak - uncappedStart) / 1024.0);
    const double worstOwn = *std::max_element(uncappedOwnStalls.begin(), uncappedOwnStalls.end());
    std::printf("    longest main-thread stall   : %.1f ms (median), %.1f ms (worst)\n", bench::median(uncappedStalls),
                *std::max_element(uncappedStalls.begin(), uncappedStalls.end()));
    std::printf("      less waiting for a CPU    : %.1f ms (median), %.1f ms (worst, limit 50)  %s\n",
                bench::median(uncappedOwnStalls), worstOwn, worstOwn < 50 ? "ok" : "OVER");
    return 0;
}
