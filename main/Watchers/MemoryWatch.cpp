#include "Watchers/MemoryWatch.h"

#include "platform/Applications.h"
#include "Brand.h"
#include "platform/Memory.h"
#include "Paths.h"
#include "platform/ProcessTable.h"

#include <QFileInfo>
#include <QHash>

#include <algorithm>

namespace {

constexpr double kGiB = 1073741824.0;

// Where an application's processes live: its own folder, or, for a program
// in a shared folder of programs (/usr/bin...), that one file. This
// machine's applications have no bundles; the folder of the program is the
// nearest thing, and it takes in helper processes started from beside it.
struct AppRoot {
    QString path;
    bool folder = false;

    bool contains(const QString& executable) const
    {
        return folder ? executable.startsWith(path + QLatin1Char('/')) : executable == path;
    }
};

AppRoot rootOf(const QString& executable)
{
    const QFileInfo info(executable);
    const QString dir = info.path();
    static const QStringList shared{QStringLiteral("bin"), QStringLiteral("sbin"), QStringLiteral("games"),
                                    QStringLiteral("libexec")};
    if (dir == QLatin1String("/") || shared.contains(QFileInfo(dir).fileName()))
        return {executable, false};
    return {dir, true};
}

bool underFolder(const QString& path, const QString& folder)
{
    return !folder.isEmpty() && (path == folder || path.startsWith(folder + QLatin1Char('/')));
}

} // namespace

MemoryWatch& MemoryWatch::shared()
{
    static MemoryWatch* instance = new MemoryWatch;
    return *instance;
}

void MemoryWatch::check(bool gameRunning)
{
    if (!gameRunning) {
        // A new game starts with a clean slate of notices.
        m_notifiedLevel.reset();
        m_notifiedShortfall = 0;
    }
    // The watch during a game is not built yet: with the game running this
    // step neither measures nor warns, and it never raises the banner. What
    // needs no measuring is done: without a game the banner comes down.
    if (!gameRunning && m_lowMemory)
        clear();
}

void MemoryWatch::clear()
{
    const bool was = m_lowMemory;
    m_lowMemory = false;
    m_heavyApps.clear();
    if (was)
        Q_EMIT lowMemoryChanged();
    Q_EMIT heavyAppsChanged();
}

void MemoryWatch::setDetailsExpanded(bool v)
{
    if (m_detailsExpanded == v)
        return;
    m_detailsExpanded = v;
    Q_EMIT detailsExpandedChanged();
}

QString MemoryWatch::text(Level level)
{
    switch (level) {
    case Level::warning: return QStringLiteral("warning");
    case Level::critical: return QStringLiteral("critical");
    case Level::normal: break;
    }
    return QStringLiteral("normal");
}

std::pair<double, double> MemoryWatch::memoryGB()
{
    const platform::MemoryFigures f = platform::memoryFigures();
    if (!f.ok)
        return {0.0, 0.0};
    return {static_cast<double>(f.totalBytes) / kGiB, static_cast<double>(f.availableBytes) / kGiB};
}

MemoryWatch::Level MemoryWatch::levelFromRaw(std::optional<int> raw)
{
    if (!raw)
        return Level::normal;
    switch (*raw) {
    case 1: return Level::normal;
    case 2: return Level::warning;
    case 4: return Level::critical;
    default: return *raw < 3 ? Level::normal : Level::critical;
    }
}

MemoryWatch::Level MemoryWatch::pressure()
{
    return levelFromRaw(platform::memoryPressureLevel());
}

std::vector<MemoryWatch::AppUsage> MemoryWatch::heavyApps(double minimumGB, int limit)
{
    if (limit <= 0)
        return {};
    const QString ownBundle = Brand::bundlePath();
    const QString support = Paths::support();

    // The applications to weigh: regular ones, with a place on disk that is
    // neither the launcher's own bundle nor the game's data folder.
    struct Kept {
        platform::RunningApplication app;
        AppRoot root;
        qint64 bytes = 0;
    };
    const std::vector<platform::RunningApplication> apps = platform::runningApplications();
    std::vector<Kept> kept;
    for (const platform::RunningApplication& app : apps) {
        if (!app.regular || app.executable.isEmpty())
            continue;
        const AppRoot root = rootOf(app.executable);
        if (underFolder(app.executable, ownBundle) || app.executable.contains(QLatin1String("/Velmora/"))
            || underFolder(app.executable, support))
            continue;
        kept.push_back({app, root, 0});
    }
    if (kept.empty())
        return {};

    // Every process counts for the first application whose place holds its
    // program; one inside the data folder counts for none. The application
    // list already holds every process with a readable program, so the
    // process table is not walked a second time.
    auto& table = platform::ProcessTable::current();
    for (const platform::RunningApplication& p : apps) {
        if (p.executable.contains(QLatin1String("/Velmora/")) || underFolder(p.executable, support))
            continue;
        for (Kept& k : kept) {
            if (!k.root.contains(p.executable))
                continue;
            if (auto rss = table.residentBytes(p.pid))
                k.bytes += *rss;
            break;
        }
    }

    std::vector<AppUsage> out;
    for (const Kept& k : kept) {
        const double gb = static_cast<double>(k.bytes) / kGiB;
        if (gb < minimumGB)
            continue;
        QString name = k.app.name.isEmpty() ? QFileInfo(k.app.executable).completeBaseName() : k.app.name;
        if (name.isEmpty())
            name = QStringLiteral("?");
        out.push_back({k.app.pid, name, gb});
    }
    std::stable_sort(out.begin(), out.end(), [](const AppUsage& a, const AppUsage& b) { return a.gb > b.gb; });
    if (out.size() > static_cast<size_t>(limit))
        out.resize(static_cast<size_t>(limit));
    return out;
}
