/*
 * Appends lines to a file chosen by a test switch, and looks for a session bus without connecting
 * to one.
 */
#include "platform/linux/DesktopRecord.h"
#include "platform/TestSwitches.h"

#include <QFile>

#include <mutex>

namespace platform {

bool desktopRecording()
{
    return !switches::value(switches::desktopRecord).isEmpty();
}

void recordDesktop(const QString& line)
{
    const QString path = switches::value(switches::desktopRecord);
    if (path.isEmpty())
        return;
    static std::mutex mutex;
    // Held through open and write, so lines from several threads don't mix; when the file can't be
    // opened the line is dropped.
    std::lock_guard lock(mutex);
    QFile f(path);
    if (f.open(QIODevice::WriteOnly | QIODevice::Append))
        f.write(line.toUtf8() + '\n');
}

bool sessionBusAvailable()
{
    if (!qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS").isEmpty())
        return true;
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    return !runtime.isEmpty() && QFile::exists(runtime + QStringLiteral("/bus"));
}

} // namespace platform
