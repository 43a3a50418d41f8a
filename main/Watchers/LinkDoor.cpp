#include "Watchers/LinkDoor.h"

#include "Paths.h"
#include "Protected/Sandbox.h"
#include "Shell.h"
#include "common/Files.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QMetaObject>

namespace {
QString besideRealPrefix(const QString& name)
{
    const QString real = Sandbox::realPath(Paths::prefix());
    return QFileInfo(real).absolutePath() + QLatin1Char('/') + name;
}
} // namespace

LinkDoor& LinkDoor::shared()
{
    static LinkDoor* door = new LinkDoor();
    return *door;
}

QString LinkDoor::dir()
{
    return Paths::prefix() + QStringLiteral("/drive_c/mtgo-tools/links");
}

QString LinkDoor::marker()
{
    return Paths::prefix() + QStringLiteral("/.corvelle-linkdoor");
}

QString LinkDoor::ipadFlag()
{
    return besideRealPrefix(QStringLiteral("ipad-connected"));
}

QString LinkDoor::phaseFile()
{
    return besideRealPrefix(QStringLiteral("game-phase"));
}

void LinkDoor::notePhase(const QString& name)
{
    QObject* context = QCoreApplication::instance();
    const auto write = [name] { common::writeAtomically(phaseFile(), name.toUtf8()); };
    if (!context) {
        write();
        return;
    }
    QMetaObject::invokeMethod(context, write, Qt::QueuedConnection);
}

QString LinkDoor::registry(bool on)
{
    // Every backslash of the Windows path doubled, as the registry file
    // format wants it inside a quoted value.
    const QString program = on ? QStringLiteral("C:\\\\mtgo-tools\\\\LinkDoor.exe")
                               : QStringLiteral("C:\\\\windows\\\\system32\\\\winebrowser.exe");
    const QString crlf = QStringLiteral("\r\n");
    QStringList blocks;
    for (const char* scheme : {"http", "https"}) {
        blocks << QStringLiteral("[HKEY_CLASSES_ROOT\\") + QLatin1String(scheme) + QStringLiteral("\\shell\\open\\command]") + crlf +
                      QStringLiteral("@=\"\\\"") + program + QStringLiteral("\\\" \\\"%1\\\"\"") + crlf;
    }
    return blocks.join(crlf);
}

std::optional<QUrl> LinkDoor::accepts(const QString& text)
{
    Q_UNUSED(text)
    // The address filter is not built yet: nothing passes.
    return std::nullopt;
}

void LinkDoor::start()
{
    if (m_running)
        return;
    Shell::log(QStringLiteral("link door: not started: the link relay is not built yet"));
}

void LinkDoor::stop()
{
    m_running = false;
}

void LinkDoor::tick()
{
    // Nothing is relayed until the relay exists.
}
