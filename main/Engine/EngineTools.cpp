// The Windows helper tools, built in the prefix from the payload's C#
// sources with the prefix's own compiler, and the prefix settings written
// as registry files and imported with Wine's registry editor: settings.reg
// (display, keyboard, renderer, sound) and links.reg (where web links go).

#include "Engine/Engine.h"

#include "Localisation.h"
#include "Paths.h"
#include "Protected/Sandbox.h"
#include "Settings.h"
#include "Text.h"
#include "common/Files.h"
#include "Watchers/LinkDoor.h"

#include <QDir>
#include <QFileInfo>
#include <QStringEncoder>

#include <cerrno>
#include <cstring>

namespace {

// A helper tool's source is a few hundred lines; anything much larger is
// not one of ours.
constexpr qint64 kSourceCap = 4 * 1024 * 1024;

QString windowsTool(const QString& file)
{
    return QStringLiteral("C:\\mtgo-tools\\") + file;
}

QString compiler()
{
    const bool arm64 = Paths::engine() == WineEngine::arm64;
    return QStringLiteral("C:\\windows\\Microsoft.NET\\") +
           (arm64 ? QStringLiteral("FrameworkArm64") : QStringLiteral("Framework64")) +
           QStringLiteral("\\v4.0.30319\\csc.exe");
}

// Both files can be read and hold the same bytes.
bool sameBytes(const QString& a, const QString& b)
{
    const std::optional<QByteArray> first = text::readSmallFile(a, kSourceCap);
    if (!first)
        return false;
    const std::optional<QByteArray> second = text::readSmallFile(b, kSourceCap);
    return second && *first == *second;
}

QString yesNo(bool on)
{
    return on ? QStringLiteral("\"y\"") : QStringLiteral("\"n\"");
}

QString dword(int value)
{
    return QStringLiteral("dword:%1").arg(static_cast<uint>(value), 8, 16, QLatin1Char('0'));
}

// Writes a registry file in place of any earlier one; the error number when
// it could not.
std::optional<int> writeRegistryFile(const QString& path, const QString& text)
{
    if (common::writeAtomically(path, Engine::registryFileBytes(text)))
        return std::nullopt;
    return errno;
}

} // namespace

QString Engine::toolsFolder()
{
    return Paths::prefix() + QStringLiteral("/drive_c/mtgo-tools");
}

QCoro::Task<bool> Engine::ensureTool(const QString& name)
{
    const QString tools = toolsFolder();
    const QString program = tools + QLatin1Char('/') + name + QStringLiteral(".exe");
    const QString copy = tools + QLatin1Char('/') + name + QStringLiteral(".cs");
    const QString source = Paths::payload() + QLatin1Char('/') + name + QStringLiteral(".cs");
    if (QFileInfo::exists(program) && sameBytes(copy, source))
        co_return true;

    // Each step may fail; a failure shows only as a failed build.
    QDir().mkpath(tools);
    QFile::remove(program);
    QFile::remove(copy);
    QFile::copy(source, copy);
    const QStringList args{compiler(), QStringLiteral("/nologo"),
                           QStringLiteral("/out:") + windowsTool(name + QStringLiteral(".exe")),
                           windowsTool(name + QStringLiteral(".cs"))};
    co_await Shell::wine(args);
    const bool built = QFileInfo::exists(program);
    if (!built)
        Shell::log(name + QStringLiteral(": helper could not be built"));
    co_return built;
}

QString Engine::settingsRegistry(DisplayMode display, RenderMode render, bool cmdAsCtrl, bool sound)
{
    const int dpi = DisplayModes::dpi(display);
    const QStringList lines{
        QStringLiteral("Windows Registry Editor Version 5.00"),
        QString(),
        QStringLiteral("[HKEY_CURRENT_USER\\Software\\Wine\\Mac Driver]"),
        QStringLiteral("\"RetinaMode\"=") + yesNo(DisplayModes::retina(display)),
        QStringLiteral("\"LeftCommandIsCtrl\"=") + yesNo(cmdAsCtrl),
        QStringLiteral("\"RightCommandIsCtrl\"=") + yesNo(cmdAsCtrl),
        QString(),
        QStringLiteral("[HKEY_CURRENT_USER\\Control Panel\\Desktop]"),
        QStringLiteral("\"LogPixels\"=") + dword(dpi),
        QString(),
        QStringLiteral("[HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Hardware Profiles\\Current\\Software\\Fonts]"),
        QStringLiteral("\"LogPixels\"=") + dword(dpi),
        QString(),
        QStringLiteral("[HKEY_CURRENT_USER\\Software\\Microsoft\\Avalon.Graphics]"),
        QStringLiteral("\"DisableHWAcceleration\"=") + dword(RenderModes::hwAccel(render) ? 0 : 1),
        QString(),
        QStringLiteral("[HKEY_CURRENT_USER\\Software\\Wine\\Direct3D]"),
        QStringLiteral("\"renderer\"=\"") + RenderModes::wineRenderer(render) + QLatin1Char('"'),
        QString(),
        QStringLiteral("[HKEY_CURRENT_USER\\Software\\Wine\\Drivers]"),
        QStringLiteral("\"Audio\"=\"") + (sound ? QStringLiteral("coreaudio") : QString()) + QLatin1Char('"'),
    };
    return lines.join(QLatin1Char('\n')) + QLatin1Char('\n');
}

QByteArray Engine::registryFileBytes(const QString& text)
{
    QStringEncoder encoder(QStringEncoder::Utf16LE);
    return QByteArray("\xFF\xFE", 2) + QByteArray(encoder.encode(text));
}

QCoro::Task<std::optional<QString>> Engine::applySettings()
{
    QPointer<Engine> self(this);
    const bool arm64 = m_settings.engine() == WineEngine::arm64;
    const RenderMode render = arm64 ? RenderMode::software : m_settings.render();
    const QString text = settingsRegistry(m_settings.display(), render, m_settings.cmdAsCtrl(), m_settings.sound());
    const QString tools = toolsFolder();
    QDir().mkpath(tools);   // a failure shows in the write
    if (const std::optional<int> error = writeRegistryFile(tools + QStringLiteral("/settings.reg"), text)) {
        co_return L(QStringLiteral("The file “%@” couldn’t be saved in the folder “%@”."),
                    {QStringLiteral("settings.reg"), QStringLiteral("mtgo-tools")}) +
            QStringLiteral(" (") + QString::fromLocal8Bit(std::strerror(*error)) + QLatin1Char(')');
    }
    const QStringList args{QStringLiteral("regedit"), QStringLiteral("/S"), windowsTool(QStringLiteral("settings.reg"))};
    co_await Shell::wine(args);
    if (!self)
        co_return std::nullopt;
    co_await self->applyLinkDoor();
    co_return std::nullopt;
}

QCoro::Task<> Engine::applyLinkDoor()
{
    QPointer<Engine> self(this);
    const bool on = Sandbox::active();
    if (on) {
        const bool built = co_await ensureTool(QStringLiteral("LinkDoor"));
        if (!built || !self)
            co_return;
    } else if (!QFileInfo::exists(LinkDoor::marker())) {
        // The association was never moved.
        co_return;
    }
    const QString crlf = QStringLiteral("\r\n");
    const QString text = QStringLiteral("Windows Registry Editor Version 5.00") + crlf + crlf + LinkDoor::registry(on);
    if (writeRegistryFile(toolsFolder() + QStringLiteral("/links.reg"), text))
        co_return;   // the association stays as it was
    const QStringList args{QStringLiteral("regedit"), QStringLiteral("/S"), windowsTool(QStringLiteral("links.reg"))};
    co_await Shell::wine(args);
    if (on)
        common::writeAtomically(LinkDoor::marker(), {});
    else
        QFile::remove(LinkDoor::marker());
}
