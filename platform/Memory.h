#pragma once
// The machine's memory figures and memory pressure, from /proc; how this
// process's heaps grow.

#include <QtGlobal>

#include <optional>

namespace platform {

struct MemoryFigures {
    bool ok = false;              // the figures could be read
    quint64 totalBytes = 0;       // MemTotal
    quint64 availableBytes = 0;   // MemAvailable (free + reclaimable)
    quint64 swapUsedBytes = 0;    // SwapTotal - SwapFree
    // What the compressed-memory pool in RAM holds, in its compressed size:
    // zswap's pool ("Zswap", kernels from 5.19; before that debugfs'
    // zswap/pool_total_size where it is mounted and readable); 0 without
    // zswap.
    quint64 compressedBytes = 0;
};

// /proc/meminfo (CORVELLE_MEMINFO names a file to read instead; then
// debugfs is not asked).
MemoryFigures memoryFigures();

// The memory-pressure level in the numbering the launcher's watcher knows:
// 1 normal, 2 warning, 4 critical. Worked out from the kernel's pressure
// stall figures (/proc/pressure/memory, or CORVELLE_MEMORY_PRESSURE) and the
// share of available memory:
//   critical: "full avg10" >= 10 %, or less than 5 % of memory available;
//   warning:  "some avg10" >= 10 % or "full avg10" >= 2 %, or less than
//             10 % available;
//   normal:   otherwise.
// Nothing when neither source can be read.
std::optional<int> memoryPressureLevel();

// While on, a heap that needs more room takes it in large steps: the start
// builds up the heaps of several threads at once (the QML loader's, the
// font configuration's), and a heap of a thread other than the main one
// otherwise grows a page at a time, one system call each. Only what is
// written to is taken from the machine. Turned off, the heaps grow and give
// back memory in the usual steps again.
void growHeapsInLargeSteps(bool on);

} // namespace platform
