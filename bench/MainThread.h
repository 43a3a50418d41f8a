#pragma once
// What the benchmarks that watch a Qt process from inside share: its
// resident memory, and a watch on the main thread that finds the longest
// gap between two ticks of a 1 ms timer (also without the time the thread
// spent waiting for a processor, which on a loaded machine is not the
// program's doing), the most processor time the thread used between two
// ticks (its own work in one go, whatever else held it up), and samples the
// resident memory's peak.

#include <QElapsedTimer>
#include <QFile>
#include <QTimer>

#include <algorithm>

#include <time.h>

namespace bench {

// The calling process's resident memory in KiB (VmRSS).
inline long residentKiB()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLong();
    return 0;
}

// The calling thread's time spent waiting on a run queue, in nanoseconds.
inline qint64 runQueueWaitNs()
{
    QFile stat(QStringLiteral("/proc/thread-self/schedstat"));
    if (!stat.open(QIODevice::ReadOnly))
        return 0;
    return stat.readAll().split(' ').value(1).trimmed().toLongLong();
}

// The processor time the calling thread has used, in nanoseconds.
inline qint64 threadCpuNs()
{
    timespec now {};
    if (::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now) != 0)
        return 0;
    return qint64(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

class MainThreadWatch {
public:
    // Starts the ticks and the memory samples (every sampleMs); call on the
    // main thread with its event loop running or about to run.
    void start(int sampleMs = 10)
    {
        m_lastWait = runQueueWaitNs();
        m_lastCpu = threadCpuNs();
        m_sinceTick.start();
        m_tick.setTimerType(Qt::PreciseTimer);
        QObject::connect(&m_tick, &QTimer::timeout, [this] {
            const qint64 gap = m_sinceTick.nsecsElapsed();
            const qint64 wait = runQueueWaitNs();
            m_longestGapNs = std::max(m_longestGapNs, gap);
            m_longestOwnGapNs = std::max(m_longestOwnGapNs, gap - (wait - m_lastWait));
            m_lastWait = wait;
            const qint64 cpu = threadCpuNs();
            m_longestBusyNs = std::max(m_longestBusyNs, cpu - m_lastCpu);
            m_lastCpu = cpu;
            m_sinceTick.restart();
        });
        QObject::connect(&m_sample, &QTimer::timeout, [this] { m_peakKiB = std::max(m_peakKiB, residentKiB()); });
        m_tick.start(1);
        m_sample.start(sampleMs);
    }
    double longestGapMs() const { return m_longestGapNs / 1e6; }
    double longestOwnGapMs() const { return m_longestOwnGapNs / 1e6; }
    double longestBusyMs() const { return m_longestBusyNs / 1e6; }
    long peakKiB() const { return std::max(m_peakKiB, residentKiB()); }

private:
    QTimer m_tick;
    QTimer m_sample;
    QElapsedTimer m_sinceTick;
    qint64 m_longestGapNs = 0;
    qint64 m_longestOwnGapNs = 0;
    qint64 m_lastWait = 0;
    qint64 m_longestBusyNs = 0;
    qint64 m_lastCpu = 0;
    long m_peakKiB = 0;
};

} // namespace bench
