#include "prefixprep/WineRuntime.h"
#include "prefixprep/BinaryArchitecture.h"
#include "prefixprep/Errors.h"
#include "prefixprep/Files.h"
#include "prefixprep/RuntimeManifest.h"
#include "platform/SystemInfo.h"

#include <QDir>
#include <QStringList>

#include <algorithm>
#include <charconv>
#include <sys/stat.h>
#include <unistd.h>

namespace prefixprep {

namespace {

constexpr qint64 kManifestLimit = 1 << 20;

// The path with every symbolic link resolved and "." and ".." removed, piece
// by piece as the kernel walks it: a link's text is followed whether or not
// its target exists (a dangling link still says where it leads), and what
// does not exist is taken as it stands. Nothing when the links loop. The
// places of the links followed are added to links, when given.
std::optional<QString> resolvedPath(const QString& absolute, QStringList* links = nullptr)
{
    constexpr int kMaxLinks = 40;  // the kernel's limit
    QStringList pending = absolute.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    std::reverse(pending.begin(), pending.end());  // the next piece last
    QString current = QStringLiteral("/");
    int followed = 0;
    while (!pending.isEmpty()) {
        const QString piece = pending.takeLast();
        if (piece == QLatin1String("."))
            continue;
        if (piece == QLatin1String("..")) {
            current = files::parentOf(current);
            continue;
        }
        const QString next = files::join(current, piece);
        const std::optional<QString> target = files::readLink(next);
        if (!target) {
            current = next;
            continue;
        }
        if (++followed > kMaxLinks)
            return std::nullopt;
        if (links)
            links->append(next);
        const QStringList pieces = target->split(QLatin1Char('/'), Qt::SkipEmptyParts);
        for (auto it = pieces.crbegin(); it != pieces.crend(); ++it)
            pending.append(*it);
        if (target->startsWith(QLatin1Char('/')))
            current = QStringLiteral("/");
    }
    return current;
}

// The runtime folder as manifest paths are checked against it.
QString containmentBase(const QString& root)
{
    const QString absolute = files::absoluteLocation(root);
    return resolvedPath(absolute).value_or(absolute);
}

// Whether the system owns the entry at a path whose folders are real ones
// (no links on the way): the entry and every folder above it belong to root
// and neither its group nor others can change them (a folder with the
// sticky bit, such as /tmp, excepted: there only an entry's owner can
// rename or remove it, and that is root all the way down). The entry itself
// is not followed; it must be there.
bool systemOwned(const QString& path)
{
    QString current = path;
    for (bool entry = true;; entry = false) {
        struct stat st {};
        if (::lstat(current.toLocal8Bit().constData(), &st) != 0 || st.st_uid != 0)
            return false;
        const bool othersWrite = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
        const bool stickyFolder = S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0;
        // (A link's own permission bits mean nothing.)
        if (othersWrite && !stickyFolder && !S_ISLNK(st.st_mode))
            return false;
        if (!entry && !S_ISDIR(st.st_mode))
            return false;
        if (current == QLatin1String("/"))
            return true;
        current = files::parentOf(current);
    }
}

// A manifest path resolved inside the runtime folder (base from
// containmentBase). A runtime made from the system's Wine is a folder of
// links to the system's programs: its paths may lead out of the folder, but
// only into what the system owns (systemOwned: the target and every link on
// the way there), never to a missing file. A downloaded runtime's never may.
QString containedPath(const QString& manifestPath, const QString& base, WineRuntime::Origin origin)
{
    const QString outside = QStringLiteral("Runtime manifest paths must stay inside the runtime directory.");
    if (manifestPath.startsWith(QLatin1Char('/')) || base == QLatin1String("/"))
        throw ApplicationError(outside);
    const QString inside = base + QLatin1Char('/');
    QStringList links;
    const std::optional<QString> candidate = resolvedPath(files::join(base, manifestPath), &links);
    if (!candidate)
        throw ApplicationError(outside);
    if (candidate->startsWith(inside))
        return *candidate;
    if (origin != WineRuntime::Origin::system)
        throw ApplicationError(outside);
    // The path as written stays in the folder; only links lead out.
    const QString lexical = QDir::cleanPath(files::join(base, manifestPath));
    if (!lexical.startsWith(inside) || !systemOwned(*candidate))
        throw ApplicationError(outside);
    for (const QString& link : links)
        if (!link.startsWith(inside) && !systemOwned(link))
            throw ApplicationError(outside);
    return *candidate;
}

void validateMacOSVersion(const std::optional<QString>& text)
{
    if (!text)
        return;
    const QStringList pieces = text->split(QLatin1Char('.'));
    qint64 numbers[3] = {0, 0, 0};
    bool valid = pieces.size() == 2 || pieces.size() == 3;
    for (qsizetype i = 0; valid && i < pieces.size(); ++i) {
        const QString& piece = pieces[i];
        valid = !piece.isEmpty();
        for (const QChar c : piece)
            valid = valid && c >= QLatin1Char('0') && c <= QLatin1Char('9');
        if (valid) {
            const QByteArray digits = piece.toLatin1();
            const auto [end, ec] = std::from_chars(digits.constData(), digits.constData() + digits.size(), numbers[i]);
            valid = ec == std::errc() && end == digits.constData() + digits.size();
        }
    }
    if (!valid || numbers[0] < 1)
        throw ApplicationError(QStringLiteral("Invalid runtime minimumMacOSVersion: %1. Use major.minor or major.minor.patch.").arg(*text));
    if (!platform::isOperatingSystemAtLeast({numbers[0], numbers[1], numbers[2]}))
        throw ApplicationError(QStringLiteral("The selected runtime requires macOS %1 or later. This Mac runs macOS %2.")
                                   .arg(*text, platform::operatingSystemVersionString()));
}

bool isExecutable(const QString& path)
{
    return ::access(path.toLocal8Bit().constData(), X_OK) == 0;
}

} // namespace

WineRuntime::WineRuntime(RuntimeArchitecture architecture, QString prefix, QString wine, QString wineLoader,
                         QString wineserver, QString archiver, std::optional<QString> direct3D9)
    : m_architecture(architecture)
    , m_prefix(std::move(prefix))
    , m_wine(std::move(wine))
    , m_wineLoader(std::move(wineLoader))
    , m_wineserver(std::move(wineserver))
    , m_archiver(std::move(archiver))
    , m_direct3D9(std::move(direct3D9))
{
}

WineRuntime WineRuntime::load(const QString& root, const QString& prefix, Origin origin)
{
    const QByteArray json = files::read(files::join(root, QStringLiteral("runtime.json")), kManifestLimit);
    const RuntimeManifest manifest = RuntimeManifest::decode(json);
    const RuntimeArchitecture native = RuntimeArchitecture::native();
    const QString raw = native.rawValue();

    if (manifest.schemaVersion != 2 || manifest.architecture != native)
        throw ApplicationError(QStringLiteral("This build requires a %1 macOS runtime (manifest version 2).").arg(raw));
    if (manifest.dockProtocolVersion != 5)
        throw ApplicationError(QStringLiteral("The selected Wine runtime is incompatible with this launcher. Use the automatic runtime in Settings."));
    validateMacOSVersion(manifest.minimumMacOSVersion);

    const QString base = containmentBase(root);
    const QString wine = containedPath(manifest.wine, base, origin);
    const QString wineLoader = containedPath(manifest.wineLoader, base, origin);
    const QString wineserver = containedPath(manifest.wineserver, base, origin);
    const QString macDriver = containedPath(manifest.macDriver, base, origin);
    const QString windowsRuntime = containedPath(manifest.windowsRuntime, base, origin);
    std::optional<QString> direct3D9, vulkanLibrary;
    if (manifest.direct3D9)
        direct3D9 = containedPath(*manifest.direct3D9, base, origin);
    if (manifest.vulkanLibrary)
        vulkanLibrary = containedPath(*manifest.vulkanLibrary, base, origin);

    if (direct3D9.has_value() != vulkanLibrary.has_value())
        throw ApplicationError(QStringLiteral("The Metal runtime needs both DXVK and MoltenVK."));
    if (direct3D9) {
        const QString message = QStringLiteral("The Metal runtime must contain native %1 graphics libraries.").arg(raw);
        if (BinaryArchitecture::peMachine(*direct3D9) != native.peMachine())
            throw ApplicationError(message);
        if (!BinaryArchitecture::containsNativeCode(*vulkanLibrary, native))
            throw ApplicationError(message);
    }

    // The archiver is one of the runtime's tools, in the folder that holds
    // its wine. A runtime made of links to the system's Wine has that folder
    // itself (wine may be a link to a system program elsewhere): the tool is
    // looked for there, under the same rules as the manifest's paths.
    QString archiver;
    if (origin == Origin::system) {
        const qsizetype slash = manifest.wine.lastIndexOf(QLatin1Char('/'));
        archiver = containedPath(manifest.wine.left(slash + 1) + QStringLiteral("7zz"), base, origin);
    } else {
        archiver = files::join(files::parentOf(wine), QStringLiteral("7zz"));
    }
    for (const QString& program : {wine, wineLoader, wineserver, archiver})
        if (!isExecutable(program))
            throw ApplicationError(QStringLiteral("Runtime executable is missing or not executable: ") + files::lastComponent(program));
    for (const QString& program : {wine, wineLoader, wineserver, macDriver, archiver})
        if (!BinaryArchitecture::containsNativeCode(program, native))
            throw ApplicationError(QStringLiteral("%1 must contain %2 macOS code.").arg(files::lastComponent(program), raw));
    if (BinaryArchitecture::peMachine(windowsRuntime) != native.peMachine())
        throw ApplicationError(QStringLiteral("%1 must be a %2 Windows binary.").arg(files::lastComponent(windowsRuntime), raw));

    // DXVK runs only on an Apple GPU when the runtime says so; without one,
    // Wine's own Direct3D 9 is used.
    if (manifest.dxvkRequiresAppleGPU.value_or(false) && !platform::anyMetalDeviceSupportsFamily(1001))
        direct3D9.reset();

    return WineRuntime(native, prefix, wine, wineLoader, wineserver, archiver, direct3D9);
}

WineRuntime::Origin WineRuntime::declaredOrigin(const QString& root, const platform::Environment& environment)
{
    const auto declared = environment.find(QStringLiteral("PREFIXPREP_SYSTEM_RUNTIME"));
    if (declared == environment.end() || declared->second.isEmpty() || root.isEmpty())
        return Origin::downloaded;
    const auto location = [](const QString& path) { return QDir::cleanPath(files::absoluteLocation(path)); };
    return location(declared->second) == location(root) ? Origin::system : Origin::downloaded;
}

QString WineRuntime::frameworkDirectory() const
{
    return m_prefix + QStringLiteral("/drive_c/windows/Microsoft.NET/") + m_architecture.frameworkFolder()
        + QStringLiteral("/v4.0.30319");
}

QString WineRuntime::windowsFrameworkDirectory() const
{
    return QStringLiteral("C:\\windows\\Microsoft.NET\\") + m_architecture.frameworkFolder() + QStringLiteral("\\v4.0.30319");
}

} // namespace prefixprep
