// The update image's size and digest check (Updater::matches: OpenSSL
// SHA-256 over 4 MiB reads) on a 1 GiB file, beside sha256sum of the same
// file and the shared digest's default 256 KiB reads. The file is read once
// before the rounds, so every side hashes from the page cache; the median
// of three rounds is printed.

#include "Updates/Updater.h"
#include "bench/Processes.h"
#include "common/Sha256.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

namespace {

constexpr qint64 kSize = qint64(1) << 30;

double timed(const std::function<bool()>& work)
{
    QElapsedTimer timer;
    timer.start();
    if (!work()) {
        std::fprintf(stderr, "a round failed\n");
        std::exit(1);
    }
    return timer.nsecsElapsed() / 1e9;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("image.bin"));
    {
        QFile out(file);
        QFile random(QStringLiteral("/dev/urandom"));
        if (!out.open(QIODevice::WriteOnly) || !random.open(QIODevice::ReadOnly))
            return 1;
        const QByteArray block = random.read(16 << 20);
        for (qint64 done = 0; done < kSize; done += block.size())
            out.write(block);
    }
    const QString digest = common::Sha256::ofFile(file);   // also warms the page cache
    const std::string path = file.toStdString();

    std::vector<double> matches, small, sha256sum;
    for (int round = 0; round < 3; ++round) {
        matches.push_back(timed([&] { return Updater::matches(file, digest, kSize); }));
        small.push_back(timed([&] { return common::Sha256::ofFile(file) == digest; }));
        sha256sum.push_back(timed([&] {
            return std::system(("sha256sum '" + path + "' > /dev/null").c_str()) == 0;
        }));
    }
    const double m = bench::median(matches), s = bench::median(small), c = bench::median(sha256sum);
    std::printf("SHA-256 of 1 GiB from the page cache, median of 3 rounds\n");
    std::printf("  Updater::matches (4 MiB reads) : %.3f s  %.2f GB/s  (%.2fx sha256sum)\n", m, kSize / m / 1e9, m / c);
    std::printf("  Sha256::ofFile (256 KiB reads) : %.3f s  %.2f GB/s\n", s, kSize / s / 1e9);
    std::printf("  sha256sum                      : %.3f s  %.2f GB/s\n", c, kSize / c / 1e9);
    return 0;
}
