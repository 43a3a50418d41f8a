// A 100 MB download over loopback: the tool's verified download (streamed
// into a staging file while hashed) against `curl -o` followed by
// `sha256sum` of the same file. Each side runs as its own process, three
// rounds; the median wall time and the tool's peak resident memory are
// printed. Target: the tool within 1.3x of curl + sha256sum.
//
// With --fetch URL DESTINATION SHA256 the program is the fetching process.
#include "bench/Processes.h"
#include "tests/kit/HttpTestServer.h"
#include "common/Sha256.h"
#include "common/VerifiedDownload.h"

#include <QCoreApplication>
#include <QCoroTask>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr qint64 kSize = 100 << 20;

QCoro::Task<> fetch(common::VerifiedDownload download, QString destination)
{
    int status = 1;
    try {
        common::TransferCallback progress = [](qint64, qint64) {};
        co_await download.fetch(destination, progress);
        status = 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
    }
    QCoreApplication::exit(status);
}

int fetchMain(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const common::VerifiedDownload download{QUrl(QString::fromLocal8Bit(argv[2])), QString::fromLocal8Bit(argv[4])};
    const QString destination = QString::fromLocal8Bit(argv[3]);
    QTimer::singleShot(0, &app, [&] { fetch(download, destination); });
    return app.exec();
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 5 && std::string(argv[1]) == "--fetch")
        return fetchMain(argc, argv);

    QTemporaryDir dir;
    const QString body = dir.filePath(QStringLiteral("body.bin"));
    {
        QFile f(body);
        f.open(QIODevice::WriteOnly);
        QFile random(QStringLiteral("/dev/urandom"));
        random.open(QIODevice::ReadOnly);
        for (qint64 done = 0; done < kSize; done += 1 << 20)
            f.write(random.read(1 << 20));
    }
    const QString digest = common::Sha256::ofFile(body);
    kit::HttpTestServer server;
    server.route("/NDP481-x86-x64-AllOS-ENU.exe", {.bodyFile = body});
    const std::string url = server.url(QStringLiteral("/NDP481-x86-x64-AllOS-ENU.exe")).toStdString();
    const std::string curlOut = dir.filePath(QStringLiteral("curl.bin")).toStdString();
    const std::string toolOut = dir.filePath(QStringLiteral("tool.bin")).toStdString();

    std::vector<double> curlTimes, toolTimes;
    long peak = 0;
    for (int round = 0; round < 3; ++round) {
        ::unlink(curlOut.c_str());
        ::unlink(toolOut.c_str());
        const bench::Sample c = bench::runProcess({"/bin/sh", "-c", "curl -s -o \"$1\" \"$0\" && sha256sum \"$1\" > /dev/null", url, curlOut});
        const bench::Sample t = bench::runProcess({argv[0], "--fetch", url, toolOut, digest.toStdString()});
        if (c.status != 0 || t.status != 0) {
            std::fprintf(stderr, "a run failed (curl %d, tool %d)\n", c.status, t.status);
            return 1;
        }
        curlTimes.push_back(c.seconds);
        toolTimes.push_back(t.seconds);
        peak = std::max(peak, t.maxRssKiB);
    }
    const double curl = bench::median(curlTimes), tool = bench::median(toolTimes);
    std::printf("100 MB over loopback, median of 3 rounds\n");
    std::printf("  curl -o + sha256sum : %.3f s\n", curl);
    std::printf("  verified download   : %.3f s  (%.2fx, target <= 1.30x)\n", tool, tool / curl);
    std::printf("  tool peak RSS       : %.1f MiB\n", peak / 1024.0);
    return 0;
}
