// A 500 MB update image over loopback TLS: Updater::download() (the
// transfer on its own thread into a ".part" file, then the size and digest
// check off the main thread) against curl -o with and without sha256sum.
// Each side runs as a process of its own, three rounds; the medians, the
// downloader's resident memory (at the start, at its peak while the image
// arrives, at the end) and the longest gap between two ticks of a 1 ms
// timer on its main thread are printed.
//
// With --fetch URL SIZE SHA256 the program is the downloading process
// (TMPDIR and CORVELLE_TEST_CA set by the parent).

#include "Updates/Updater.h"
#include "common/Sha256.h"
#include "bench/MainThread.h"
#include "bench/Processes.h"
#include "tests/kit/HttpTestServer.h"
#include "tests/kit/TestCA.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr qint64 kSize = 500'000'000;

using bench::residentKiB;

QCoro::Task<> fetch(Updater::Release release, long* rssAfterStart)
{
    int status = 1;
    try {
        *rssAfterStart = residentKiB();
        const QString image = co_await Updater::shared().download(release);
        status = QFile::exists(image) ? 0 : 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
    }
    QCoreApplication::exit(status);
}

int fetchMain(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    Updater::Release release;
    release.version = QStringLiteral("1.0.1");
    release.url = QUrl(QString::fromLocal8Bit(argv[2]));
    release.size = QByteArray(argv[3]).toLongLong();
    release.sha256 = QString::fromLocal8Bit(argv[4]);

    // The main thread's longest stall, and the resident memory.
    bench::MainThreadWatch watch;
    long start = 0;
    QTimer::singleShot(0, &app, [&] {
        watch.start(50);
        fetch(release, &start);
    });
    const int status = app.exec();
    std::printf("%ld %ld %ld %.1f\n", start, watch.peakKiB(), residentKiB(), watch.longestGapMs());
    return status;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 5 && std::string(argv[1]) == "--fetch")
        return fetchMain(argc, argv);

    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    const kit::TestCA ca(dir.filePath(QStringLiteral("ca")));
    const QString body = dir.filePath(QStringLiteral("image.zip"));
    {
        QFile out(body);
        QFile random(QStringLiteral("/dev/urandom"));
        if (!ca.ok() || !out.open(QIODevice::WriteOnly) || !random.open(QIODevice::ReadOnly))
            return 1;
        const QByteArray block = random.read(1'000'000);
        for (qint64 done = 0; done < kSize; done += block.size())
            out.write(block);
    }
    const std::string digest = common::Sha256::ofFile(body).toStdString();
    kit::HttpTestServer server(ca);
    server.route("/Corvelle.zip", {.bodyFile = body});
    const std::string url = server.url(QStringLiteral("/Corvelle.zip"), QStringLiteral("localhost")).toStdString();
    const std::string temp = dir.filePath(QStringLiteral("tmp")).toStdString();
    const std::string curlOut = dir.filePath(QStringLiteral("curl.bin")).toStdString();
    const std::string caFile = ca.caFile().toStdString();
    ::mkdir(temp.c_str(), 0700);
    ::setenv("TMPDIR", temp.c_str(), 1);
    ::setenv("CORVELLE_TEST_CA", caFile.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", dir.filePath(QStringLiteral("config")).toLocal8Bit().constData(), 1);

    std::vector<double> curlTimes, curlShaTimes, updaterTimes, stalls;
    long start = 0, peak = 0, end = 0;
    for (int round = 0; round < 3; ++round) {
        const bench::Sample c = bench::runProcess({"curl", "-s", "--cacert", caFile, "-o", curlOut, url});
        ::unlink(curlOut.c_str());
        const bench::Sample cs = bench::runProcess({"/bin/sh", "-c", "curl -s --cacert \"$2\" -o \"$1\" \"$0\" && sha256sum \"$1\" > /dev/null", url,
                                      curlOut, caFile});
        ::unlink(curlOut.c_str());
        const bench::Sample u = bench::runProcess({argv[0], "--fetch", url, std::to_string(kSize), digest});
        if (c.status != 0 || cs.status != 0 || u.status != 0) {
            std::fprintf(stderr, "a run failed (curl %d, curl+sha256sum %d, updater %d)\n", c.status, cs.status, u.status);
            return 1;
        }
        curlTimes.push_back(c.seconds);
        curlShaTimes.push_back(cs.seconds);
        updaterTimes.push_back(u.seconds);
        double stall = 0;
        long s = 0, p = 0, e = 0;
        std::sscanf(u.out.c_str(), "%ld %ld %ld %lf", &s, &p, &e, &stall);
        stalls.push_back(stall);
        start = std::max(start, s);
        peak = std::max(peak, p);
        end = std::max(end, e);
        QDir(QString::fromStdString(temp)).removeRecursively();
        ::mkdir(temp.c_str(), 0700);
    }
    const double curl = bench::median(curlTimes), curlSha = bench::median(curlShaTimes), updater = bench::median(updaterTimes);
    std::printf("500 MB over loopback TLS, median of 3 rounds (each side its own process)\n");
    std::printf("  curl -o                     : %.3f s\n", curl);
    std::printf("  curl -o + sha256sum         : %.3f s\n", curlSha);
    std::printf("  Updater::download + matches : %.3f s  (%.2fx curl + sha256sum)\n", updater, updater / curlSha);
    std::printf("  resident memory (max of 3)  : %.1f MiB at the start, %.1f MiB peak, %.1f MiB at the end\n", start / 1024.0,
                peak / 1024.0, end / 1024.0);
    std::printf("  longest main-thread stall   : %.1f ms (median of 3), %.1f ms (worst)\n", bench::median(stalls),
                *std::max_element(stalls.begin(), stalls.end()));
    return 0;
}
