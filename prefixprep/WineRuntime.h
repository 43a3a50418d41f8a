#pragma once
// The validated Wine runtime and what the tool does with it in the prefix:
// the environment of every Wine child, the desktop folder, the bootstrap
// registry, the DXVK library and the framework check.

#include "platform/ChildProcess.h"
#include "prefixprep/RuntimeArchitecture.h"

#include <QByteArray>
#include <QCoroTask>
#include <QString>

#include <chrono>
#include <functional>
#include <optional>

namespace prefixprep {

class WineRuntime {
public:
    // Where a runtime folder comes from: unpacked from a download (every
    // path of its manifest stays inside it), or made by the install script
    // from the system's Wine (links to what the system owns may lead out).
    enum class Origin { downloaded, system };

    // Reads and checks "runtime.json" in root. Throws ApplicationError for a
    // broken rule, SystemError for unreadable or malformed files. Writes
    // nothing. prefix is taken as it is.
    static WineRuntime load(const QString& root, const QString& prefix, Origin origin = Origin::downloaded);

    // The origin the install script declares for root: system when the
    // environment's PREFIXPREP_SYSTEM_RUNTIME names that very folder.
    static Origin declaredOrigin(const QString& root, const platform::Environment& environment);

    RuntimeArchitecture architecture() const { return m_architecture; }
    const QString& prefix() const { return m_prefix; }
    const QString& wine() const { return m_wine; }
    const QString& wineLoader() const { return m_wineLoader; }
    const QString& wineserver() const { return m_wineserver; }
    const QString& archiver() const { return m_archiver; }
    const std::optional<QString>& direct3D9() const { return m_direct3D9; }

    // The complete environment of Wine's child processes, computed anew
    // from the given one (the tool's own by default).
    platform::Environment environment() const;
    platform::Environment environment(const platform::Environment& inherited) const;

    // Makes the prefix's desktop a real folder; a shortcut of the game left
    // on the old (linked) desktop moves into it.
    void preparePrefix() const;

    // The bytes of the bootstrap registry file.
    static QByteArray startupRegistry(bool softwareRendering, const std::optional<QString>& icon = std::nullopt);

    // Puts the DXVK library at drive_c/windows/system32/d3d9.dll when the
    // runtime has one.
    QCoro::Task<> prepareGraphics() const;

    // Throws unless Wine initialised the prefix and the framework's CLR
    // libraries are there for the runtime's processor.
    void validateFramework() const;

    QString frameworkDirectory() const;
    QString windowsFrameworkDirectory() const;

    // The home folder of the current user inside the prefix.
    QString userHome() const;

    static inline const QString shortcutName = QStringLiteral("Magic The Gathering Online .appref-ms");

    // Exposed for tests: a runtime made from its fields.
    WineRuntime(RuntimeArchitecture architecture, QString prefix, QString wine, QString wineLoader,
                QString wineserver, QString archiver, std::optional<QString> direct3D9);

private:
    RuntimeArchitecture m_architecture;
    QString m_prefix;
    QString m_wine;
    QString m_wineLoader;
    QString m_wineserver;
    QString m_archiver;
    std::optional<QString> m_direct3D9;
};

// The diagnostic line on standard error ("prefixprep: " + message).
void diagnostic(const QString& message);

// Copies source to a staging file in target's folder and renames it over
// target, with up to `tries` attempts: a rename that fails because a file is
// missing or already exists (ENOENT, EEXIST) is retried after `pause`, copying
// the staging file again when it vanished. The staging file never outlives
// the call. The renamer is a seam for tests (rename(2) by default).
struct StagedPlacement {
    std::function<int(const QString& from, const QString& to)> rename;  // 0 or an errno
    std::chrono::milliseconds pause{500};
    int tries = 5;

    QCoro::Task<> place(const QString& source, const QString& staging, const QString& target) const;
};

} // namespace prefixprep
