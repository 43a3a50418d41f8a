#pragma once
// What the machine is, as a support report names it (the Mac's hw.model,
// machdep.cpu.brand_string and hw.memsize). On this machine: the firmware's
// product name (DMI product_name), the processor's "model name" from
// /proc/cpuinfo and MemTotal in bytes (through Memory.h, so
// CORVELLE_MEMINFO applies).

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <optional>

namespace platform {

struct HardwareDescription {
    QString model;                      // empty when unknown
    QString processor;                  // empty when unknown
    std::optional<quint64> memoryBytes;
    // The known values in the order above, the memory as a decimal number.
    QStringList lines() const;
};

HardwareDescription hardwareDescription();

// The first "model name" of a /proc/cpuinfo text, trimmed; empty when it
// has none.
QString processorName(const QByteArray& cpuinfo);

} // namespace platform
