// The members of WineRuntime that act on the prefix.
#include "common/Files.h"
#include "common/User.h"
#include "prefixprep/BinaryArchitecture.h"
#include "prefixprep/Errors.h"
#include "prefixprep/Files.h"
#include "prefixprep/WineRegistry.h"
#include "prefixprep/WineRuntime.h"

#include <QCoroTimer>

#include <cerrno>
#include <unistd.h>

namespace prefixprep {

namespace {

// Acts on the Wine prefix for a runtime whose paths are already known: it computes the environment
// for Wine's children, turns a linked desktop into a real folder, builds the bootstrap registry
// bytes, installs the DXVK library and checks the framework. The runtime object is only read;
// lasting effects are in the prefix's files and in the old desktop folder. Whether m_direct3D9 is
// set decides both the d3d9 override in the environment and whether prepareGraphics copies
// anything, so the two must stay in step.
constexpr qint64 kShortcutLimit = 1 << 20;

} // namespace

void diagnostic(const QString& message)
{
    const QByteArray line = QByteArrayLiteral("prefixprep: ") + message.toUtf8() + '\n';
    common::writeAll(STDERR_FILENO, line);
}

platform::Environment WineRuntime::environment() const
{
    return environment(platform::currentEnvironment());
}

platform::Environment WineRuntime::environment(const platform::Environment& inherited) const
{
    platform::Environment env = inherited;
    // With m_wine at /r/bin/wine this is /r/bin: PATH then starts with /r/bin, and the library
    // fallback becomes /r/lib:/usr/lib.
    const QString wineFolder = files::parentOf(m_wine);
    env[QStringLiteral("WINEPREFIX")] = m_prefix;
    env[QStringLiteral("WINE_DOCK_OWNER_PID")] = QString::number(::getpid());
    env[QStringLiteral("WINE_DOCK_STARTUP_TRANSITION")] = QStringLiteral("1");
    env[QStringLiteral("WINEARCH")] = QStringLiteral("win64");
    // An inherited WINEDEBUG is always replaced; only MTGO_WINEDEBUG gets through, even when it is
    // empty.
    const auto debug = inherited.find(QStringLiteral("MTGO_WINEDEBUG"));
    env[QStringLiteral("WINEDEBUG")] = debug != inherited.end() ? debug->second : QStringLiteral("-all");
    env[QStringLiteral("DYLD_FALLBACK_LIBRARY_PATH")] = files::join(files::parentOf(wineFolder), QStringLiteral("lib")) + QStringLiteral(":/usr/lib");
    // "n" lets Wine load only the native d3d9.dll that prepareGraphics puts in place, "b" only its
    // builtin one. The empty entry disables winemenubuilder.exe.
    env[QStringLiteral("WINEDLLOVERRIDES")] = m_direct3D9 ? QStringLiteral("winemenubuilder.exe=;d3d9=n") : QStringLiteral("winemenubuilder.exe=;d3d9=b");
    const auto path = inherited.find(QStringLiteral("PATH"));
    env[QStringLiteral("PATH")] = wineFolder + QLatin1Char(':') + (path != inherited.end() ? path->second : QStringLiteral("/usr/bin:/bin"));
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "HODLL", "HODLL64"})
        env.erase(QString::fromLatin1(name));
    return env;
}

QString WineRuntime::userHome() const
{
    return m_prefix + QStringLiteral("/drive_c/users/") + common::user::loginName();
}

void WineRuntime::preparePrefix() const
{
    const QString home = userHome();
    const QString desktop = files::join(home, QStringLiteral("Desktop"));

    std::optional<QString> oldDesktop;
    // Only a link yields a target. A desktop that is already a real folder leaves oldDesktop
    // empty, and the method ends after makeDirectories.
    if (const auto target = files::readLink(desktop)) {
        const QString absolute = target->startsWith(QLatin1Char('/')) ? *target : files::join(home, *target);
        // Resolved while the link still exists, since realPath goes through it. The link's own
        // text, taken relative to home, serves when that fails.
        oldDesktop = files::realPath(desktop).value_or(absolute);
        files::removeFile(desktop);
    }
    files::makeDirectories(desktop);

    // If both were the same folder, oldCopy and newCopy would be one file, and removing the
    // "duplicate" below would delete the only one.
    if (!oldDesktop || *oldDesktop == files::realPath(desktop).value_or(desktop))
        return;

    const QString startMenuShortcut = home
        + QStringLiteral("/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/Daybreak Game Company LLC/") + shortcutName;
    // The Start menu's copy is the reference: a file on the old desktop is touched only when its
    // bytes match, so a missing or empty reference moves nothing.
    const auto shortcut = files::tryRead(startMenuShortcut, kShortcutLimit);
    if (!shortcut || shortcut->isEmpty())
        return;
    const QString oldCopy = files::join(*oldDesktop, shortcutName);
    if (files::tryRead(oldCopy, kShortcutLimit) != shortcut)
        return;
    const QString newCopy = files::join(desktop, shortcutName);
    try {
        if (files::exists(newCopy)) {
            // A different file under the same name is kept, and the old copy then stays where it
            // is.
            if (files::tryRead(newCopy, kShortcutLimit) != shortcut)
                return;
            files::removeFile(oldCopy);
        } else {
            files::moveFile(oldCopy, newCopy);
        }
    } catch (const SystemError& e) {
        // A failed move is only reported, so it does not stop the preparation; errors from making
        // the folder above do reach the caller.
        diagnostic(QStringLiteral("Could not move MTGO's desktop shortcut: ") + e.description());
    }
}

QByteArray WineRuntime::startupRegistry(bool softwareRendering, const std::optional<QString>& icon)
{
    using Value = WineRegistry::Value;
    WineRegistry registry;
    registry.addKey(QStringLiteral("HKEY_CURRENT_USER\\Software\\Wine\\Drivers"),
                    {{QStringLiteral("Graphics"), Value::string(QStringLiteral("mac"))}});
    // Written in both cases, so that a 0 replaces a 1 left by an earlier import.
    registry.addKey(QStringLiteral("HKEY_CURRENT_USER\\Software\\Microsoft\\Avalon.Graphics"),
                    {{QStringLiteral("DisableHWAcceleration"), Value::dword(softwareRendering ? 1 : 0)}});
    registry.addKey(QStringLiteral("HKEY_CURRENT_USER\\Software\\Wine\\Fonts\\Replacements"),
                    {{QStringLiteral("Calibri"), Value::string(QStringLiteral("Arial"))}});
    registry.addKey(QStringLiteral("HKEY_CURRENT_USER\\Software\\Wine\\AppDefaults\\MTGO.exe\\Mac Driver"),
                    {{QStringLiteral("NativeFilePanels"), Value::string(QStringLiteral("Y"))},
                     {QStringLiteral("LeftCommandIsCtrl"), Value::string(QStringLiteral("Y"))},
                     {QStringLiteral("RightCommandIsCtrl"), Value::string(QStringLiteral("Y"))},
                     {QStringLiteral("LeftOptionIsAlt"), Value::string(QStringLiteral("Y"))},
                     {QStringLiteral("SkipWindowTitle"), Value::string(QStringLiteral("KickerWindow"))},
                     {QStringLiteral("MainWindowTitle"), Value::string(QStringLiteral("Magic: The Gathering Online"))}});
    // Without an icon no block is written, so importing leaves an existing ApplicationIcon as it
    // was.
    if (icon)
        registry.addKey(QStringLiteral("HKEY_CURRENT_USER\\Software\\Wine\\Mac Driver"),
                        {{QStringLiteral("ApplicationIcon"), Value::string(*icon)}});
    return registry.data();
}

QCoro::Task<> WineRuntime::prepareGraphics() const
{
    if (!m_direct3D9)
        co_return;
    const QString target = m_prefix + QStringLiteral("/drive_c/windows/system32/d3d9.dll");
    if (files::sameContents(target, *m_direct3D9))
        co_return;
    // Staged beside the target because rename cannot cross file systems; the fresh UUID keeps
    // concurrent runs apart.
    const QString staging = files::join(files::parentOf(target), QStringLiteral(".d3d9-") + files::newUUID() + QStringLiteral(".dll"));
    co_await StagedPlacement{}.place(*m_direct3D9, staging, target);
}

QCoro::Task<> StagedPlacement::place(const QString& source, const QString& staging, const QString& target) const
{
    // Set up before the first copy, so a copy that fails halfway is covered too.
    files::RemoveOnExit cleanup(staging);

    std::function<int(const QString&, const QString&)> renamer = rename;
    if (!renamer)
        renamer = [](const QString& from, const QString& to) {
            return ::rename(from.toLocal8Bit().constData(), to.toLocal8Bit().constData()) == 0 ? 0 : errno;
        };
    files::copyFile(source, staging);
    for (int attempt = 1;; ++attempt) {
        const int error = renamer(staging, target);
        if (error == 0)
            co_return;
        // With 5 tries and a 500 ms pause, the fifth failure throws after four pauses, about 2
        // seconds. Other errors throw at once, and even tries = 0 makes one attempt.
        if (attempt >= tries || (error != ENOENT && error != EEXIST))
            throw SystemError::fromErrno(error, QStringLiteral("Could not put ") + staging + QStringLiteral(" in place at"), target);
        co_await QCoro::sleepFor(pause);
        if (!files::exists(staging))
            files::copyFile(source, staging);
    }
}

void WineRuntime::validateFramework() const
{
    // Tested first so that an uninitialised prefix gets its own message instead of the framework
    // one.
    if (!files::exists(files::join(m_prefix, QStringLiteral("system.reg"))))
        throw ApplicationError(QStringLiteral("The Wine prefix has not been initialized."));
    for (const char* name : {"clr.dll", "clrjit.dll"}) {
        const QString file = files::join(frameworkDirectory(), QString::fromLatin1(name));
        if (BinaryArchitecture::peMachine(file) != m_architecture.peMachine())
            throw ApplicationError(QStringLiteral("The prefix needs %1 .NET Framework 4.8.1 (%2).")
                                       .arg(m_architecture.rawValue(), QString::fromLatin1(name)));
    }
}

} // namespace prefixprep
