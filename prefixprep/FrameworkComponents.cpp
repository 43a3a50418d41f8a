#include "prefixprep/FrameworkComponents.h"
#include "prefixprep/Errors.h"
#include "prefixprep/Files.h"

#include <QFile>
#include <QHash>
#include <QList>
#include <QXmlStreamReader>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <dirent.h>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace prefixprep {

namespace {

constexpr qint64 kManifestLimit = 64 << 20;

const QString kWindows = QStringLiteral("$(runtime.windows)");
const QString kSystem32 = QStringLiteral("$(runtime.system32)");

QByteArray local(const QString& path) { return QFile::encodeName(path); }

// File names in the byte order of their UTF-8 form.
bool byteOrder(const QString& a, const QString& b) { return a.toUtf8() < b.toUtf8(); }

// ---- what a manifest says ---------------------------------------------------
// An attribute that is present with text; present but empty counts as missing.
using Attribute = std::optional<QString>;

struct GacEntry {
    Attribute clrarch, name, managedversion;
};

struct FileEntry {
    Attribute name, destinationName, destinationPath;
    QStringList links;
    QList<GacEntry> gacs;
};

struct ValueEntry {
    Attribute name, value, valueType;
};

struct KeyEntry {
    Attribute keyName;
    QList<ValueEntry> values;
};

struct Manifest {
    bool hasIdentity = false;
    Attribute publicKeyToken;
    QList<FileEntry> files;
    QList<KeyEntry> keys;  // in document order, wherever they stand
};

QString required(const Attribute& attribute, const char* element, const char* name)
{
    if (!attribute)
        throw ApplicationError(QStringLiteral("Component %1 is missing %2.").arg(QLatin1String(element), QLatin1String(name)));
    return *attribute;
}

// One pass of a streaming reader over the manifest; only the parts the
// installation uses are kept. Elements are matched by local name. The reader
// never loads external entities.
Manifest readManifest(const QString& path)
{
    const QByteArray data = files::read(path, kManifestLimit);
    QXmlStreamReader reader(data);
    Manifest manifest;

    struct Open {
        bool root = false;
        qsizetype file = -1;  // index of the file entry this element is
        qsizetype key = -1;   // index of the registry key this element is
    };
    std::vector<Open> stack;
    auto attribute = [&reader](QLatin1String name) -> Attribute {
        const QStringView value = reader.attributes().value(name);
        if (value.isEmpty())
            return std::nullopt;
        return value.toString();
    };

    while (!reader.atEnd()) {
        const QXmlStreamReader::TokenType token = reader.readNext();
        if (token == QXmlStreamReader::EndElement) {
            stack.pop_back();
            continue;
        }
        if (token != QXmlStreamReader::StartElement)
            continue;
        const QStringView name = reader.name();
        const Open parent = stack.empty() ? Open{} : stack.back();
        Open open;
        open.root = stack.empty();
        if (parent.root && name == u"assemblyIdentity" && !manifest.hasIdentity) {
            manifest.hasIdentity = true;
            manifest.publicKeyToken = attribute(QLatin1String("publicKeyToken"));
        } else if (parent.root && name == u"file") {
            manifest.files.append({attribute(QLatin1String("name")), attribute(QLatin1String("destinationName")),
                                   attribute(QLatin1String("destinationPath")), {}, {}});
            open.file = manifest.files.size() - 1;
        } else if (parent.file >= 0 && name == u"link") {
            manifest.files[parent.file].links.append(attribute(QLatin1String("destination")).value_or(QString()));
        } else if (parent.file >= 0 && name == u"gac") {
            manifest.files[parent.file].gacs.append({attribute(QLatin1String("clrarch")), attribute(QLatin1String("name")),
                                                     attribute(QLatin1String("managedversion"))});
        } else if (parent.key >= 0 && name == u"registryValue") {
            manifest.keys[parent.key].values.append({attribute(QLatin1String("name")), attribute(QLatin1String("value")),
                                                     attribute(QLatin1String("valueType"))});
        }
        if (name == u"registryKey") {
            manifest.keys.append({attribute(QLatin1String("keyName")), {}});
            open.key = manifest.keys.size() - 1;
        }
        stack.push_back(open);
    }
    if (reader.hasError())
        throw SystemError::xmlParse(path, reader.errorString(), reader.lineNumber(), reader.columnNumber());
    return manifest;
}

// ---- case-insensitive paths -------------------------------------------------

// A Windows-style path resolved under a folder.
struct ResolvedPath {
    QString location;
    QStringList pieces;     // the names chosen, from the folder down
    qsizetype existing = 0; // how many leading pieces are already on disk
};

// The entries of each folder under one root, listed once and kept up to date
// with what is created through it.
class PathIndex {
public:
    explicit PathIndex(QString root, files::FlushList* written = nullptr)
        : m_root(std::move(root))
        , m_written(written)
    {
    }

    const QString& root() const { return m_root; }

    // Resolves path under the root. Every piece is checked before anything
    // is looked up. A link among the pieces must lead to a place inside the
    // root; with finalReplaced the last piece may be a link of any kind (it
    // is removed, never followed).
    ResolvedPath resolve(const QString& path, bool finalReplaced)
    {
        QString text = path;
        text.replace(kWindows, QStringLiteral("windows"));
        text.replace(kSystem32, QStringLiteral("windows/system32"));
        text.replace(QLatin1Char('\\'), QLatin1Char('/'));
        ResolvedPath resolved;
        resolved.pieces = text.split(QLatin1Char('/'), Qt::SkipEmptyParts);
        for (const QString& piece : std::as_const(resolved.pieces))
            if (piece == QLatin1String(".") || piece == QLatin1String("..") || piece.contains(QLatin1Char('$'))
                || piece.contains(QLatin1Char(':')))
                throw unsupported(path);

        QString current = m_root;
        bool onDisk = true;
        for (qsizetype i = 0; i < resolved.pieces.size(); ++i) {
            QString& piece = resolved.pieces[i];
            if (onDisk) {
                const Listing* listing = listingOf(current);
                const auto found = listing ? listing->find(piece) : std::nullopt;
                if (found) {
                    piece = found->first;
                    ++resolved.existing;
                    const bool last = i + 1 == resolved.pieces.size();
                    if (found->second == DT_LNK && !(last && finalReplaced) && !leadsInside(files::join(current, piece)))
                        throw unsupported(path);
                } else {
                    onDisk = false;
                }
            }
            current = files::join(current, piece);
        }
        resolved.location = current;
        return resolved;
    }

    // Creates the folders above the resolved place that are not there yet.
    void createParents(const ResolvedPath& resolved)
    {
        QString current = m_root;
        for (qsizetype i = 0; i + 1 < resolved.pieces.size(); ++i) {
            const QString next = files::join(current, resolved.pieces[i]);
            if (i >= resolved.existing) {
                if (::mkdir(local(next).constData(), 0755) == 0)
                    createdEmpty(next);
                else if (!(errno == EEXIST && files::isDirectory(next)))
                    throw SystemError::fromErrno(errno, QStringLiteral("Could not create the folder"), next);
                added(current, resolved.pieces[i], DT_DIR);
                if (m_written)
                    m_written->addFolder(current);
            }
            current = next;
        }
    }

    // Copies (or, with move, renames) source to the resolved place,
    // replacing a file (or link) there. Only a regular file is moved; across
    // file systems it is copied.
    void place(const QString& source, const ResolvedPath& target, bool move)
    {
        createParents(target);
        const bool exists = target.existing == target.pieces.size();
        if (exists && ::unlink(local(target.location).constData()) != 0 && errno != ENOENT)
            throw SystemError::fromErrno(errno, QStringLiteral("Could not remove"), target.location);
        bool moved = false;
        struct stat st;
        if (move && ::lstat(local(source).constData(), &st) == 0 && S_ISREG(st.st_mode)) {
            moved = ::rename(local(source).constData(), local(target.location).constData()) == 0;
            if (!moved && errno != EXDEV)
                throw SystemError::fromErrno(errno, QStringLiteral("Could not move ") + source + QStringLiteral(" to"), target.location);
        }
        if (!moved)
            files::copyFile(source, target.location, files::Sync::no);
        if (!exists && !target.pieces.isEmpty())
            added(files::parentOf(target.location), target.pieces.last(), DT_REG);
        if (m_written)
            m_written->addFile(target.location);
    }

    // The names in a folder under the root (nothing when it does not exist),
    // in byte order.
    QStringList names(const QString& folder)
    {
        const Listing* listing = listingOf(folder);
        QStringList list = listing ? listing->exact.keys() : QStringList();
        std::sort(list.begin(), list.end(), byteOrder);
        return list;
    }

private:
    struct Listing {
        QHash<QString, unsigned char> exact;  // name → d_type
        QHash<QString, QString> folded;       // case-folded name → the smallest name of that fold
        quint64 used = 0;                     // when it was last looked at

        void add(const QString& name, unsigned char type)
        {
            exact.insert(name, type);
            const QString key = name.toCaseFolded();
            const auto it = folded.find(key);
            if (it == folded.end())
                folded.insert(key, name);
            else if (name < *it)
                *it = name;
        }
        std::optional<std::pair<QString, unsigned char>> find(const QString& piece) const
        {
            if (const auto it = exact.find(piece); it != exact.end())
                return std::make_pair(piece, *it);
            if (const auto it = folded.find(piece.toCaseFolded()); it != folded.end())
                return std::make_pair(*it, exact.value(*it));
            return std::nullopt;
        }
    };

    static ApplicationError unsupported(const QString& path)
    {
        return ApplicationError(QStringLiteral("Unsupported component destination: ") + path);
    }

    // The folder's listing, read on first use; nothing when the folder does
    // not exist. A folder that cannot be listed is an error. Only the
    // listings used last are kept (a package has thousands of folders); one
    // that was let go is read again when needed.
    const Listing* listingOf(const QString& folder)
    {
        if (const auto it = m_listings.find(folder); it != m_listings.end()) {
            it->used = ++m_clock;
            return &*it;
        }
        const auto entries = files::listFolder(folder);
        if (!entries)
            return nullptr;
        Listing listing;
        for (const files::FolderEntry& entry : *entries)
            listing.add(entry.name, entry.type);
        if (m_listings.size() >= kKeptListings)
            forgetOldListings();
        listing.used = ++m_clock;
        return &*m_listings.insert(folder, std::move(listing));
    }

    // Lets go of the older half of the listings.
    void forgetOldListings()
    {
        std::vector<quint64> stamps;
        stamps.reserve(size_t(m_listings.size()));
        for (const Listing& listing : std::as_const(m_listings))
            stamps.push_back(listing.used);
        std::nth_element(stamps.begin(), stamps.begin() + stamps.size() / 2, stamps.end());
        const quint64 median = stamps[stamps.size() / 2];
        m_listings.removeIf([median](const auto& entry) { return entry.value().used < median; });
    }

    // A folder just made is empty: its listing is known without reading it.
    void createdEmpty(const QString& folder)
    {
        if (m_listings.contains(folder))
            return;
        if (m_listings.size() >= kKeptListings)
            forgetOldListings();
        Listing listing;
        listing.used = ++m_clock;
        m_listings.insert(folder, std::move(listing));
    }

    void added(const QString& folder, const QString& name, unsigned char type)
    {
        if (const auto it = m_listings.find(folder); it != m_listings.end())
            it->add(name, type);
        else if (files::isDirectory(folder))
            listingOf(folder);  // read fresh, with the new entry
    }

    bool leadsInside(const QString& link)
    {
        if (m_realRoot.isEmpty())
            m_realRoot = files::realPath(m_root).value_or(m_root);
        const auto target = files::realPath(link);
        return target && (*target == m_realRoot || target->startsWith(m_realRoot + QLatin1Char('/')));
    }

    static constexpr qsizetype kKeptListings = 256;

    QString m_root;
    files::FlushList* m_written;
    QString m_realRoot;
    QHash<QString, Listing> m_listings;
    quint64 m_clock = 0;
};

// ---- applying manifests -----------------------------------------------------

QString withoutExtension(const QString& name)
{
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    const qsizetype slash = name.lastIndexOf(QLatin1Char('/'));
    return dot > slash + 1 ? name.left(dot) : name;
}

class Applier {
public:
    Applier(const QString& driveC, RuntimeArchitecture architecture, bool moveSources, files::FlushList* written)
        : m_driveC(driveC)
        , m_architecture(architecture)
        , m_component(architecture.componentName())
        , m_moveSources(moveSources)
        , m_target(m_driveC, written)
    {
    }

    // A file of the component and the destinations it is put at.
    struct Placement {
        QString from;
        QStringList destinations;  // the accepted ones, in order
    };

    // What is worked out for a manifest before it is applied: nothing here
    // changes drive C, so it can be done on another thread, ahead of the
    // one that applies the manifests. Failures wait in it until the
    // manifest's turn comes, so they surface where they always did.
    struct Prepared {
        std::exception_ptr error;  // the manifest cannot be applied at all
        std::optional<PathIndex> source;
        QStringList activation;
        QList<Placement> placements;
        std::exception_ptr placementFailure;  // ends the installation after the placements above
        QList<std::pair<QString, QList<WineRegistry::Entry>>> keys;
        std::exception_ptr registryFailure;   // ends it after the keys above
    };

    // Never throws. Safe to run on another thread than apply().
    Prepared prepare(const QString& path) const
    {
        Prepared prepared;
        try {
            const Manifest manifest = readManifest(path);
            if (!manifest.hasIdentity)
                throw ApplicationError(QStringLiteral("Component identity missing in %1.").arg(files::lastComponent(path)));
            // The component's files sit in the folder named like the
            // manifest without its extension.
            PathIndex& source = prepared.source.emplace(withoutExtension(path));
            prepared.activation = activationFiles(source);
            prepared.placements = placementsOf(manifest, source, prepared.placementFailure);
            prepared.keys = registryKeysOf(manifest, prepared.registryFailure);
        } catch (...) {
            prepared.error = std::current_exception();
        }
        return prepared;
    }

    void apply(Prepared& prepared, WineRegistry& registry)
    {
        if (prepared.error)
            std::rethrow_exception(prepared.error);
        PathIndex& source = *prepared.source;
        const std::exception_ptr failure = prepared.placementFailure;
        if (m_moveSources)
            countUses(prepared.placements, source, failure ? QStringList() : prepared.activation);
        for (const Placement& placement : std::as_const(prepared.placements))
            for (const QString& destination : placement.destinations)
                place(placement.from, m_target.resolve(destination, true));
        if (failure)
            std::rethrow_exception(failure);
        installActivationFiles(source, prepared.activation);
        m_uses.clear();
        for (const auto& [path, entries] : std::as_const(prepared.keys))
            registry.addKey(path, entries);
        if (prepared.registryFailure)
            std::rethrow_exception(prepared.registryFailure);
    }

private:
    // The destinations of a file element, in order, accepted or not.
    QStringList destinationsOf(const FileEntry& file, const Manifest& manifest, const QString& name) const
    {
        const QString destinationName = file.destinationName.value_or(name);
        QStringList destinations{file.destinationPath.value_or(QString()) + destinationName};
        destinations += file.links;
        for (const GacEntry& gac : file.gacs) {
            if (gac.clrarch != m_component)
                continue;
            const QString assembly = gac.name.value_or(withoutExtension(name));
            const QString version = required(gac.managedversion, "gac", "managedversion");
            const QString token = required(manifest.publicKeyToken, "assemblyIdentity", "publicKeyToken");
            destinations << kWindows + QStringLiteral("/Microsoft.NET/assembly/") + m_architecture.gacFolder() + QLatin1Char('/')
                    + assembly + QStringLiteral("/v4.0_") + version + QStringLiteral("__") + token + QLatin1Char('/')
                    + destinationName;
        }
        return destinations;
    }

    // The placements of the manifest's files, in order, worked out once. A
    // file that cannot be placed ends the list, with its failure, so that
    // the files before it are still placed before the installation stops.
    QList<Placement> placementsOf(const Manifest& manifest, PathIndex& source, std::exception_ptr& failure) const
    {
        QList<Placement> placements;
        try {
            for (const FileEntry& file : manifest.files) {
                const QString name = required(file.name, "file", "name");
                Placement placement{source.resolve(name, false).location, {}};
                for (const QString& destination : destinationsOf(file, manifest, name))
                    if (accepted(destination))
                        placement.destinations << destination;
                placements << std::move(placement);
            }
        } catch (...) {
            failure = std::current_exception();
        }
        return placements;
    }

    // The component's "<arch>_...clr0400.dll" files, which go into the
    // system folder without the architecture prefix (none when the folder
    // does not exist). Listed once, before any source file is moved.
    QStringList activationFiles(PathIndex& source) const
    {
        QStringList list;
        const QString head = m_component + QLatin1Char('_');
        for (const QString& name : source.names(source.root())) {
            const QString lower = name.toLower();
            if (lower.startsWith(head) && lower.endsWith(QStringLiteral("clr0400.dll")))
                list << name;
        }
        return list;
    }

    void installActivationFiles(PathIndex& source, const QStringList& names)
    {
        for (const QString& name : names)
            place(files::join(source.root(), name),
                  m_target.resolve(QStringLiteral("windows/system32/") + name.mid(m_component.size() + 1), true));
    }

    // The work folder goes away after the installation, so a source file is
    // moved into place at its last use instead of copied.
    void countUses(const QList<Placement>& placements, PathIndex& source, const QStringList& activation)
    {
        for (const Placement& placement : placements)
            m_uses[placement.from] += int(placement.destinations.size());
        for (const QString& name : activation)
            ++m_uses[files::join(source.root(), name)];
    }

    void place(const QString& source, const ResolvedPath& target)
    {
        bool last = false;
        if (m_moveSources)
            if (const auto it = m_uses.find(source); it != m_uses.end())
                last = --*it == 0;
        m_target.place(source, target, last);
    }

    bool accepted(const QString& destination) const
    {
        const QString normal = QString(destination).replace(QLatin1Char('\\'), QLatin1Char('/')).toLower();
        const bool framework = normal.startsWith(QStringLiteral("$(runtime.windows)/microsoft.net/"));
        const bool system = m_architecture == RuntimeArchitecture::x86_64 && normal.startsWith(QStringLiteral("$(runtime.system32)/"));
        if (!framework && !system)
            return false;
        // The arm64 framework takes only the type libraries of the 64-bit
        // x86 framework folder.
        if (m_architecture == RuntimeArchitecture::arm64 && normal.contains(QStringLiteral("/framework64/")))
            return normal.endsWith(QStringLiteral(".tlb"));
        return true;
    }

    // The manifest's registry keys with their values, in order; a key that
    // cannot be made ends the list, with its failure.
    static QList<std::pair<QString, QList<WineRegistry::Entry>>> registryKeysOf(const Manifest& manifest, std::exception_ptr& failure)
    {
        QList<std::pair<QString, QList<WineRegistry::Entry>>> keys;
        try {
            for (const KeyEntry& key : manifest.keys) {
                QList<WineRegistry::Entry> entries;
                for (const ValueEntry& value : key.values) {
                    const QString text = FrameworkComponents::substituteRegistryText(value.value.value_or(QString()));
                    if (QString(text).remove(QStringLiteral("$(Registry:")).contains(QStringLiteral("$(")))
                        throw ApplicationError(QStringLiteral("Unresolved registry substitution: ") + text);
                    const QString type = required(value.valueType, "registryValue", "valueType");
                    entries.append({value.name.value_or(QString()), WineRegistry::Value::fromComponent(type, text)});
                }
                keys.append({FrameworkComponents::substituteRegistryText(required(key.keyName, "registryKey", "keyName")), entries});
            }
        } catch (...) {
            failure = std::current_exception();
        }
        return keys;
    }

    QString m_driveC;
    RuntimeArchitecture m_architecture;
    QString m_component;
    bool m_moveSources;
    PathIndex m_target;
    QHash<QString, int> m_uses;  // source file → accepted uses left
};

// Prepares the manifests in order on a thread of its own, a few ahead of
// the one that applies them (so that reading and working out a manifest
// overlaps with applying the one before).
class Preparer {
public:
    Preparer(const Applier& applier, QStringList paths)
        : m_applier(applier)
        , m_paths(std::move(paths))
    {
        try {
            m_thread = std::thread([this] { run(); });
        } catch (const std::system_error&) {
            // No thread to spare: next() prepares each one itself.
        }
    }
    ~Preparer()
    {
        {
            const std::lock_guard guard(m_lock);
            m_stopped = true;
        }
        m_changed.notify_all();
        if (m_thread.joinable())
            m_thread.join();
    }
    Preparer(const Preparer&) = delete;
    Preparer& operator=(const Preparer&) = delete;

    // The next manifest, prepared.
    Applier::Prepared next()
    {
        if (!m_thread.joinable())
            return m_applier.prepare(m_paths.value(m_taken++));
        std::unique_lock guard(m_lock);
        m_changed.wait(guard, [this] { return !m_ready.empty(); });
        Applier::Prepared prepared = std::move(m_ready.front());
        m_ready.pop_front();
        guard.unlock();
        m_changed.notify_all();
        return prepared;
    }

private:
    static constexpr size_t kAhead = 16;

    void run()
    {
        for (const QString& path : std::as_const(m_paths)) {
            {
                std::unique_lock guard(m_lock);
                m_changed.wait(guard, [this] { return m_stopped || m_ready.size() < kAhead; });
                if (m_stopped)
                    return;
            }
            Applier::Prepared prepared = m_applier.prepare(path);
            {
                const std::lock_guard guard(m_lock);
                m_ready.push_back(std::move(prepared));
            }
            m_changed.notify_all();
        }
    }

    const Applier& m_applier;
    const QStringList m_paths;
    qsizetype m_taken = 0;
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::deque<Applier::Prepared> m_ready;
    bool m_stopped = false;
    std::thread m_thread;
};

} // namespace

FrameworkComponents::FrameworkComponents(QString directory, QString driveC, RuntimeArchitecture architecture, Sources sources)
    : m_directory(std::move(directory))
    , m_driveC(std::move(driveC))
    , m_architecture(architecture)
    , m_sources(sources)
{
}

QString FrameworkComponents::substituteRegistryText(QString text)
{
    text.replace(kWindows, QStringLiteral("C:\\windows"));
    text.replace(kSystem32, QStringLiteral("C:\\windows\\system32"));
    text.replace(QStringLiteral("$(assembly.empty)"), QString());
    return text;
}

WineRegistry FrameworkComponents::install(const ProgressCallback& progress, files::FlushList* written) const
{
    // The manifests of the architecture, by name in byte order.
    const QString head = m_architecture.componentName() + QLatin1Char('_');
    const auto entries = files::listFolder(m_directory);
    if (!entries)
        throw SystemError::fromErrno(ENOENT, QStringLiteral("Could not list"), m_directory);
    QStringList manifests;
    for (const files::FolderEntry& entry : *entries)
        if (entry.name.startsWith(head) && entry.name.endsWith(QLatin1String(".manifest")))
            manifests.append(entry.name);
    std::sort(manifests.begin(), manifests.end(), byteOrder);
    if (manifests.isEmpty())
        throw ApplicationError(QStringLiteral("The Framework package contains no %1 component manifests.").arg(m_architecture.rawValue()));

    WineRegistry registry;
    Applier applier(m_driveC, m_architecture, m_sources == Sources::move, written);
    QStringList paths;
    for (const QString& name : std::as_const(manifests))
        paths << files::join(m_directory, name);
    Preparer preparer(applier, paths);
    const qint64 total = manifests.size();
    if (progress)
        progress(0, total);
    for (qint64 i = 0; i < total; ++i) {
        Applier::Prepared prepared = preparer.next();
        applier.apply(prepared, registry);
        if (progress)
            progress(i + 1, total);
    }
    return registry;
}

} // namespace prefixprep
