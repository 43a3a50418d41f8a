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
#include "platform/FileTree.h"
#include "Watchers/LinkDoor.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringEncoder>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A helper tool's source is a few hundred lines; anything much larger is
// not one of ours.
constexpr qint64 kSourceCap = 4 * 1024 * 1024;

QString windowsTool(const QString& file)
{
    // Wine shows the prefix's drive_c as C:, so this is the folder of toolsFolder() as a Windows
    // program sees it: "links.reg" becomes C:\mtgo-tools\links.reg.
    return QStringLiteral("C:\\mtgo-tools\\") + file;
}

QString compiler()
{
    const bool arm64 = Paths::engine() == WineEngine::arm64;
    return QStringLiteral("C:\\windows\\Microsoft.NET\\") +
           (arm64 ? QStringLiteral("FrameworkArm64") : QStringLiteral("Framework64")) +
           QStringLiteral("\\v4.0.30319\\csc.exe");
}

// A regular file (not a link) of that name stands in the folder.
bool regularFileIn(int folderFd, const QByteArray& name)
{
    // AT_SYMLINK_NOFOLLOW judges the entry itself: a link counts as absent even when it leads to a
    // regular file.
    struct stat st {};
    return ::fstatat(folderFd, name.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

QString yesNo(bool on)
{
    return on ? QStringLiteral("\"y\"") : QStringLiteral("\"n\"");
}

QString dword(int value)
{
    // Registry files write a dword as eight hexadecimal digits, so 96 becomes dword:00000060. The
    // cast to unsigned keeps a minus sign out of the text.
    return QStringLiteral("dword:%1").arg(static_cast<uint>(value), 8, 16, QLatin1Char('0'));
}

// Writes a registry file into the tools folder in place of any earlier
// one; the error number when it could not.
std::optional<int> writeRegistryFile(const Engine::ToolsFolder& tools, const char* name, const QString& text)
{
    // A result with a value means failure, so callers test it the other way round from a bool.
    // errno is read directly after the write, before another call can change it.
    if (!tools)
        return tools.error();
    if (common::writeAtomicallyAt(tools.fd(), name, Engine::registryFileBytes(text)))
        return std::nullopt;
    return errno;
}

} // namespace

QString Engine::toolsFolder()
{
    return Paths::prefix() + QStringLiteral("/drive_c/mtgo-tools");
}

// Opens the folder step by step from the prefix, each name relative to the descriptor of the one
// before. Callers then work through the descriptor, so they stay in the folder that was checked
// even if a path is changed later. With create false nothing on disk is altered, and a missing
// folder simply ends in error().
Engine::ToolsFolder::ToolsFolder(bool create)
{
    // The prefix itself is the launcher's (a session reaches only what is
    // inside it); made with its parents when missing.
    const QString prefix = Sandbox::realPath(Paths::prefix());
    int fd = ::open(QFile::encodeName(prefix).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT && create && QDir().mkpath(prefix))
        fd = ::open(QFile::encodeName(prefix).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        m_error = errno;
        return;
    }
    // At each turn fd is the parent and next the child. The parent is closed once the child has
    // been tried, so only one descriptor is left at the end.
    for (const char* name : {"drive_c", "mtgo-tools"}) {
        int next = platform::openFolderAt(fd, name);
        // Kept at once, because the calls below, close() among them, may overwrite errno.
        int error = errno;
        if (next < 0 && create) {
            const bool drive = std::strcmp(name, "drive_c") == 0;
            // ELOOP or ENOTDIR: a link, a file or the like stands there.
            const bool notAFolder = error == ELOOP || error == ENOTDIR;
            // A missing folder is made for either name. Something else in its place is replaced
            // only for mtgo-tools, which ensureTool() and the registry writers can fill again;
            // drive_c holds the whole Windows drive and is left alone.
            if (error == ENOENT || (notAFolder && !drive)) {
                if (notAFolder) {
                    ::unlinkat(fd, name, 0);
                    Shell::log(QStringLiteral("helper tools: mtgo-tools was not a plain folder, made anew"));
                }
                ::mkdirat(fd, name, 0755);
                // The result of mkdirat is not needed: this second open decides, and its error is
                // the one reported.
                next = platform::openFolderAt(fd, name);
                error = errno;
            } else if (notAFolder) {
                Shell::log(QStringLiteral("helper tools: drive_c is not a plain folder of the prefix; nothing is built or "
                                          "written there"));
            }
        }
        ::close(fd);
        fd = next;
        if (fd < 0) {
            m_error = error;
            return;
        }
    }
    m_fd = fd;
}

Engine::ToolsFolder::~ToolsFolder()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

// Makes sure the named helper program stands in the tools folder, built from the payload's present
// source. The .cs copy beside the program records what it was built from: equal bytes mean nothing
// to do, while a payload with a changed source leads to a new build. An unreadable source never
// counts as up to date.
QCoro::Task<bool> Engine::ensureTool(QString name)
{
    const QByteArray program = QFile::encodeName(name + QStringLiteral(".exe"));
    const QByteArray copy = QFile::encodeName(name + QStringLiteral(".cs"));
    const QString source = Paths::payload() + QLatin1Char('/') + name + QStringLiteral(".cs");
    {
        const ToolsFolder tools(true);
        if (!tools) {
            Shell::log(name + QStringLiteral(": helper could not be built"));
            co_return false;
        }
        // The old program is removed before the new source is written. Otherwise a failed build
        // would leave the old program beside the new source, and the next call would take the pair
        // as current.
        const std::optional<QByteArray> sourceBytes = text::readSmallFile(source, kSourceCap);
        if (regularFileIn(tools.fd(), program) && sourceBytes &&
            text::readSmallFileAt(tools.fd(), copy, kSourceCap) == sourceBytes)
            co_return true;

        // Each step may fail; a failure shows only as a failed build.
        ::unlinkat(tools.fd(), program.constData(), 0);
        ::unlinkat(tools.fd(), copy.constData(), 0);
        if (sourceBytes)
            common::writeAtomicallyAt(tools.fd(), copy, *sourceBytes);
    }
    const QStringList args{compiler(), QStringLiteral("/nologo"),
                           QStringLiteral("/out:") + windowsTool(name + QStringLiteral(".exe")),
                           windowsTool(name + QStringLiteral(".cs"))};
    co_await Shell::wine(args);
    // Looked for anew: only a program in the real tools folder counts.
    const ToolsFolder tools(false);
    // The compiler's own result is not used. Since the old program was removed first, a file found
    // here is taken as the new one.
    const bool built = tools && regularFileIn(tools.fd(), program);
    if (!built)
        Shell::log(name + QStringLiteral(": helper could not be built"));
    co_return built;
}

QString Engine::settingsRegistry(DisplayMode display, RenderMode render, bool cmdAsCtrl, bool sound)
{
    const int dpi = DisplayModes::dpi(display);
    // Every value is written on each call, also for options that are off, because an import leaves
    // alone what the file does not name. Switching sound off, for example, has to overwrite an
    // earlier "coreaudio".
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

// Version 5.00 registry files are UTF-16. The encoder adds no byte order mark by default, so FF FE
// is put in front by hand; the letter A then follows as 41 00.
QByteArray Engine::registryFileBytes(const QString& text)
{
    QStringEncoder encoder(QStringEncoder::Utf16LE);
    return QByteArray("\xFF\xFE", 2) + QByteArray(encoder.encode(text));
}

// Returns a message for the user when settings.reg could not be written, and nullopt otherwise.
// Trouble with the link association is not reported through it.
QCoro::Task<std::optional<QString>> Engine::applySettings()
{
    QPointer<Engine> self(this);
    const bool arm64 = m_settings.engine() == WineEngine::arm64;
    // On the arm64 engine the renderer is always software, whatever the stored setting says; the
    // setting itself is not changed.
    const RenderMode render = arm64 ? RenderMode::software : m_settings.render();
    const QString text = settingsRegistry(m_settings.display(), render, m_settings.cmdAsCtrl(), m_settings.sound());
    if (const std::optional<int> error = writeRegistryFile(ToolsFolder(true), "settings.reg", text)) {
        co_return L(QStringLiteral("The file “%@” couldn’t be saved in the folder “%@”."),
                    {QStringLiteral("settings.reg"), QStringLiteral("mtgo-tools")}) +
            QStringLiteral(" (") + QString::fromLocal8Bit(std::strerror(*error)) + QLatin1Char(')');
    }
    const QStringList args{QStringLiteral("regedit"), QStringLiteral("/S"), windowsTool(QStringLiteral("settings.reg"))};
    co_await Shell::wine(args);
    // The text was complete before the wait, but applyLinkDoor() is a member and needs a living
    // engine.
    if (!self)
        co_return std::nullopt;
    co_await self->applyLinkDoor();
    co_return std::nullopt;
}

// Brings the web link association in line with the session: moved while the sandbox is active, put
// back otherwise. The marker file remembers that it was moved, so an ordinary session without the
// marker starts no registry import.
QCoro::Task<> Engine::applyLinkDoor()
{
    QPointer<Engine> self(this);
    // Read once, so that the registry text and the marker agree even if the sandbox state changes
    // during the waits.
    const bool on = Sandbox::active();
    if (on) {
        // The helper has to exist before the association is moved to it. If the build fails, links
        // keep their present target.
        const bool built = co_await ensureTool(QStringLiteral("LinkDoor"));
        if (!built || !self)
            co_return;
    } else if (!QFileInfo::exists(LinkDoor::marker())) {
        // The association was never moved.
        co_return;
    }
    const QString crlf = QStringLiteral("\r\n");
    const QString text = QStringLiteral("Windows Registry Editor Version 5.00") + crlf + crlf + LinkDoor::registry(on);
    if (writeRegistryFile(ToolsFolder(true), "links.reg", text))
        co_return;   // the association stays as it was
    const QStringList args{QStringLiteral("regedit"), QStringLiteral("/S"), windowsTool(QStringLiteral("links.reg"))};
    co_await Shell::wine(args);
    // The marker changes only after the import. If the launcher ends while links are being put
    // back, the marker is still there and the next call does it again.
    if (on)
        common::writeAtomically(LinkDoor::marker(), {});
    else
        QFile::remove(LinkDoor::marker());
}
