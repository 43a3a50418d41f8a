/*
 * Describes the machine by model, processor and memory size, taken from sysfs, procfs and
 * memoryFigures(). What cannot be read stays empty or unset, and lines() leaves it out.
 */
#include "platform/Hardware.h"
#include "platform/Memory.h"

#include <QFile>

namespace platform {

namespace {
// Both files are the kernel's and small; a first part is all that is read.
constexpr qint64 kReadCap = 256 * 1024;

QByteArray readStart(const char* path)
{
    QFile f(QString::fromLatin1(path));
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return f.read(kReadCap);
}
} // namespace

QStringList HardwareDescription::lines() const
{
    QStringList out;
    if (!model.isEmpty())
        out << model;
    if (!processor.isEmpty())
        out << processor;
    if (memoryBytes)
        out << QString::number(*memoryBytes);
    return out;
}

QString processorName(const QByteArray& cpuinfo)
{
    for (const QByteArray& line : cpuinfo.split('\n')) {
        const qsizetype colon = line.indexOf(':');
        // The kernel pads the key before the colon, so it is trimmed: "model name\t: X" gives "X".
        // The entry is repeated for each logical CPU, hence the return at the first match.
        if (colon < 0 || line.left(colon).trimmed() != "model name")
            continue;
        return QString::fromUtf8(line.mid(colon + 1)).trimmed();
    }
    return {};
}

HardwareDescription hardwareDescription()
{
    HardwareDescription d;
    d.model = QString::fromUtf8(readStart("/sys/class/dmi/id/product_name")).trimmed();
    d.processor = processorName(readStart("/proc/cpuinfo"));
    const MemoryFigures memory = memoryFigures();
    if (memory.ok)
        d.memoryBytes = memory.totalBytes;
    return d;
}

} // namespace platform
