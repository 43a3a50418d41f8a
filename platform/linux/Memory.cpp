#include "platform/Memory.h"
#include "platform/TestSwitches.h"

#include <QByteArray>
#include <QFile>
#include <QList>

#include <charconv>
#include <cmath>

#include <malloc.h>

namespace platform {

namespace {

QByteArray readSmall(switches::Switch forced, const char* defaultPath)
{
    const QString path = switches::value(forced);
    QFile f(path.isEmpty() ? QString::fromLatin1(defaultPath) : path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return f.read(64 * 1024);
}

// "MemTotal:       24682084 kB" -> bytes.
std::optional<quint64> meminfoValue(const QByteArray& text, const char* key)
{
    const QByteArray prefix = QByteArray(key) + ':';
    for (const QByteArray& line : text.split('\n')) {
        if (!line.startsWith(prefix))
            continue;
        const QByteArray rest = line.mid(prefix.size()).trimmed();
        const char* b = rest.constData();
        const char* e = b + rest.size();
        unsigned long long v = 0;
        auto r = std::from_chars(b, e, v);
        if (r.ec != std::errc())
            return std::nullopt;
        const QByteArray unit = QByteArray(r.ptr, e - r.ptr).trimmed();
        const unsigned long long scale = unit == "kB" ? 1024ULL : unit.isEmpty() ? 1ULL : 0ULL;
        if (scale == 0 || v > (~0ULL) / scale)
            return std::nullopt;
        return static_cast<quint64>(v * scale);
    }
    return std::nullopt;
}

// "some avg10=0.00 avg60=..." -> avg10 of the named line.
std::optional<double> psiAvg10(const QByteArray& text, const char* kind)
{
    for (const QByteArray& line : text.split('\n')) {
        if (!line.startsWith(QByteArray(kind) + ' '))
            continue;
        const qsizetype at = line.indexOf("avg10=");
        if (at < 0)
            return std::nullopt;
        const char* b = line.constData() + at + 6;
        const char* e = line.constData() + line.size();
        double v = 0;
        auto r = std::from_chars(b, e, v);
        if (r.ec != std::errc() || !std::isfinite(v))
            return std::nullopt;
        return v;
    }
    return std::nullopt;
}

} // namespace

MemoryFigures memoryFigures()
{
    MemoryFigures f;
    const QByteArray text = readSmall(switches::meminfo, "/proc/meminfo");
    const auto total = meminfoValue(text, "MemTotal");
    if (!total)
        return f;
    f.ok = true;
    f.totalBytes = *total;
    if (auto avail = meminfoValue(text, "MemAvailable")) {
        f.availableBytes = *avail;
    } else {
        // Kernels before 3.14: free plus page cache.
        f.availableBytes = meminfoValue(text, "MemFree").value_or(0) + meminfoValue(text, "Cached").value_or(0);
    }
    const auto swapTotal = meminfoValue(text, "SwapTotal").value_or(0);
    const auto swapFree = meminfoValue(text, "SwapFree").value_or(0);
    f.swapUsedBytes = swapTotal > swapFree ? swapTotal - swapFree : 0;
    if (auto pool = meminfoValue(text, "Zswap")) {
        f.compressedBytes = *pool;
    } else if (switches::value(switches::meminfo).isEmpty()) {
        // Older kernels report the pool only through debugfs, in bytes.
        QFile pool(QStringLiteral("/sys/kernel/debug/zswap/pool_total_size"));
        if (pool.open(QIODevice::ReadOnly)) {
            const QByteArray v = pool.read(64).trimmed();
            unsigned long long bytes = 0;
            auto r = std::from_chars(v.constData(), v.constData() + v.size(), bytes);
            if (r.ec == std::errc() && r.ptr == v.constData() + v.size())
                f.compressedBytes = bytes;
        }
    }
    return f;
}

std::optional<int> memoryPressureLevel()
{
    const QByteArray psi = readSmall(switches::memoryPressure, "/proc/pressure/memory");
    const auto some = psiAvg10(psi, "some");
    const auto full = psiAvg10(psi, "full");
    const MemoryFigures m = memoryFigures();
    if (!some && !full && !m.ok)
        return std::nullopt;
    const double share = m.ok && m.totalBytes > 0
        ? static_cast<double>(m.availableBytes) / static_cast<double>(m.totalBytes)
        : 1.0;
    if (full.value_or(0) >= 10.0 || share < 0.05)
        return 4;
    if (some.value_or(0) >= 10.0 || full.value_or(0) >= 2.0 || share < 0.10)
        return 2;
    return 1;
}

void growHeapsInLargeSteps(bool on)
{
    // glibc: the room a heap is given beyond what is asked for when it grows
    // (a thread's heap gets it when it is made), and keeps when it gives
    // memory back. 128 KiB is glibc's own. Setting it also fixes the size
    // from which a block gets a mapping of its own at glibc's 128 KiB.
    mallopt(M_TOP_PAD, on ? 16 * 1024 * 1024 : 128 * 1024);
}

} // namespace platform
