/*
 * Turns the system's memory-pressure level into a banner, a list of heavy applications and
 * rationed notices, and measures what the machine and the game use. check() drives it: it reads
 * the level, renews the list and the numbers, raises the banner and then decides whether notify()
 * may speak. Views read this state through properties, and the setters signal only real changes.
 * Processes are matched to applications by where their program lies on disk; heavyApps() leaves
 * the game's data folder out, while gameGB() counts nothing else.
 */
#include "Watchers/MemoryWatch.h"
#include "Render/RenderRun.h"

#include "Analytics.h"
#include "Brand.h"
#include "Clock.h"
#include "Localisation.h"
#include "Notifier.h"
#include "Paths.h"
#include "Protected/Sandbox.h"
#include "Settings.h"
#include "Shell.h"
#include "WindowControl.h"
#include "platform/Applications.h"
#include "platform/Dock.h"
#include "platform/Memory.h"
#include "platform/ProcessTable.h"
#include "platform/Windows.h"

#include <QFileInfo>
#include <QLocale>

#include <algorithm>
#include <unistd.h>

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
        // The added slash keeps out folders that merely begin alike: for /opt/edit,
        // /opt/edit/helper matches and /opt/editor/run does not.
        return folder ? executable.startsWith(path + QLatin1Char('/')) : executable == path;
    }
};

AppRoot rootOf(const QString& executable)
{
    const QFileInfo info(executable);
    const QString dir = info.path();
    static const QStringList shared{QStringLiteral("bin"), QStringLiteral("sbin"), QStringLiteral("games"),
                                    QStringLiteral("libexec")};
    // /opt/edit/edit gives the folder /opt/edit, while /usr/bin/edit stands for itself alone. Only
    // the last folder name is compared, so /opt/edit/bin/edit is a single file too. A program
    // directly in "/" must also be one, since a folder test there would look for "//".
    if (dir == QLatin1String("/") || shared.contains(QFileInfo(dir).fileName()))
        return {executable, false};
    return {dir, true};
}

bool underFolder(const QString& path, const QString& folder)
{
    // Without the check for an empty folder, the second test would look for a leading "/" and
    // match every absolute path.
    return !folder.isEmpty() && (path == folder || path.startsWith(folder + QLatin1Char('/')));
}

// The game's data folder: the support folder as named and as it resolves,
// and any folder named "Velmora" (the default's name, wherever it lies).
class DataFolder {
public:
    // m_named must stay declared before m_real: members are initialised in declaration order, and
    // the second is worked out from the first.
    DataFolder() : m_named(Paths::support()), m_real(Sandbox::realPath(m_named)) {}
    bool holds(const QString& program) const
    {
        return program.contains(QLatin1String("/Velmora/")) || underFolder(program, m_named)
            || underFolder(program, m_real);
    }

private:
    QString m_named;
    QString m_real;
};

// A text as a quoted string literal: quotes, backslashes and control
// characters escaped.
QString quoted(const QString& text)
{
    QString out = QStringLiteral("\"");
    for (const QChar c : text) {
        switch (c.unicode()) {
        case '\0': out += QStringLiteral("\\0"); break;
        case '\t': out += QStringLiteral("\\t"); break;
        case '\n': out += QStringLiteral("\\n"); break;
        case '\r': out += QStringLiteral("\\r"); break;
        case '"': out += QStringLiteral("\\\""); break;
        case '\'': out += QStringLiteral("\\'"); break;
        case '\\': out += QStringLiteral("\\\\"); break;
        default:
            if (c.unicode() < 0x20 || c.unicode() == 0x7f)
                out += QStringLiteral("\\u{%1}").arg(c.unicode(), 0, 16);
            else
                out += c;
        }
    }
    return out + QLatin1Char('"');
}

} // namespace

MemoryWatch& MemoryWatch::shared()
{
    static MemoryWatch* instance = new MemoryWatch;
    return *instance;
}

void MemoryWatch::resetForTests()
{
    // The one object is kept and put back through its setters, so references and signal
    // connections to it stay valid.
    MemoryWatch& w = shared();
    w.setLowMemory(false);
    w.setHeavyApps({});
    w.setNumbers({});
    w.setDetailsExpanded(false);
    w.m_lastNotified.reset();
    w.m_notifiedLevel.reset();
    w.m_notifiedShortfall = 0;
}

void MemoryWatch::check(bool gameRunning)
{
    if (!gameRunning) {
        // A new game starts with a clean slate of notices.
        m_notifiedLevel.reset();
        // m_lastNotified keeps its value: the emptied level alone makes the next low reading count
        // as first, however recent the last notice was.
        m_notifiedShortfall = 0;
    }
    Level level = Level::normal;
    // With no game or with the setting off, the level stays normal, so the block below takes down
    // a banner that is still up.
    if (gameRunning && Settings::shared().lowMemoryWarning())
        level = qEnvironmentVariableIsSet("MTGO_SIMULATE_LOW_MEMORY") ? Level::warning : pressure();
    if (level == Level::normal) {
        if (m_lowMemory) {
            setLowMemory(false);
            setHeavyApps({});
        }
        // The notice state is left as it is: pressure that eases and returns within one game does
        // not count as a first notice again.
        return;
    }

    // The list and the numbers are set before the banner, so a view that reacts to
    // lowMemoryChanged reads current data. notify() uses both as well.
    setHeavyApps(heavyApps(0.3, 5));
    setNumbers(measure());
    setLowMemory(true);

    const QDateTime now = Clock::get().now();
    const double shortfall = m_numbers.shortfall();
    const bool first = !m_notifiedLevel.has_value();
    // The step up to critical is told at once, whatever the time since the last notice, but only
    // once per game.
    const bool worse = level == Level::critical && m_notifiedLevel != Level::critical;
    // Both conditions must hold. After a notice at 2.0 GB missing, the next needs more than 1200
    // seconds (1,200,000 ms) to have passed and a shortfall of at least 3.0 GB.
    const bool grown = m_lastNotified && m_lastNotified->msecsTo(now) > qint64(notifyInterval * 1000)
        && shortfall >= m_notifiedShortfall + 1.0;
    if (!first && !worse && !grown)
        return;
    m_lastNotified = now;
    // The stored level never falls during a game. A warning told after a critical notice leaves
    // critical in place, so a later critical reading is not taken as worse again.
    if (level == Level::critical)
        m_notifiedLevel = Level::critical;
    else if (!m_notifiedLevel)
        m_notifiedLevel = Level::warning;
    // Each notice moves the base for the next comparison: one told at 3.2 GB asks for 4.2 GB next
    // time.
    m_notifiedShortfall = shortfall;
    notify(level);
}

void MemoryWatch::notify(Level level)
{
    QStringList names;
    // The message names the three largest at most; the log line below gets the whole list.
    for (size_t i = 0; i < m_heavyApps.size() && i < 3; ++i)
        names << m_heavyApps[i].name;
    const QString list = names.join(QStringLiteral(", "));
    const QString text = L(QStringLiteral("About %@ GB of memory is missing."), {gb(m_numbers.shortfall())})
        + QLatin1Char(' ')
        + (list.isEmpty()
               ? L(QStringLiteral("Your Mac is low on memory, so MTGO may slow down. Close apps you don't need."))
               : L(QStringLiteral("Your Mac is low on memory, so MTGO may slow down. Close apps you don't need: %@."),
                   {list}));

    Shell::log(QStringLiteral("low memory (") + MemoryWatch::text(level) + QStringLiteral("): ") + listText(m_heavyApps));
    Analytics::shared().track(QStringLiteral("low_memory"),
                              {{QStringLiteral("level"), MemoryWatch::text(level)},
                               {QStringLiteral("apps"), static_cast<int>(m_heavyApps.size())}});
    if (level == Level::critical) {
        WindowControl::warn(text);
    } else {
        if (!RenderRun::active())
            platform::setDockBadge(QStringLiteral("!"));
        // With no heavy application a warning posts nothing, so the wording without a list reaches
        // the user only at the critical level.
        if (!m_heavyApps.empty())
            Notifier::post(text);
    }
}

void MemoryWatch::clear()
{
    // The numbers and the notice state stay, so the same game gets no new first notice. The next
    // check() raises the banner again if pressure is still up.
    setLowMemory(false);
    setHeavyApps({});
}

void MemoryWatch::quit(const AppUsage& app)
{
    // A refused request simply leaves the application in the list.
    platform::requestCloseOf(app.app);
    // The task is not awaited: quit() returns while the coroutine waits out its delay.
    recheckAfterQuit();
}

QCoro::Task<> MemoryWatch::recheckAfterQuit()
{
    co_await Clock::get().sleep(std::chrono::seconds(2));
    setHeavyApps(heavyApps(0.3, 5));
    // This path can take the banner down but never raises it or sends a notice; that is left to
    // check(). The numbers are not measured again here.
    if (pressure() == Level::normal) {
        setLowMemory(false);
        setHeavyApps({});
    }
}

void MemoryWatch::simulateForPreview()
{
    const pid_t self = ::getpid();
    setHeavyApps({
        {-1, L(QStringLiteral("Web browser")), QStringLiteral("globe"), 2.6, self},
        {-2, L(QStringLiteral("Video call")), QStringLiteral("video.fill"), 1.4, self},
        {-3, L(QStringLiteral("Chat")), QStringLiteral("bubble.left.and.bubble.right.fill"), 0.9, self},
        {-4, L(QStringLiteral("Photo editor")), QStringLiteral("photo.fill"), 0.7, self},
    });
    // The order is total, available, game, swapped, compressed. As 2.3 GB swapped is over the 0.1
    // limit, the shortfall shown is 2.3 and not 3.8.
    setNumbers({16.0, 0.4, 3.1, 2.3, 3.8});
    setLowMemory(true);
}

void MemoryWatch::preview(const Numbers& numbers, std::vector<AppUsage> apps, bool lowMemory)
{
    setHeavyApps(std::move(apps));
    setNumbers(numbers);
    setLowMemory(lowMemory);
}

void MemoryWatch::setLowMemory(bool on)
{
    if (m_lowMemory == on)
        return;
    m_lowMemory = on;
    Q_EMIT lowMemoryChanged();
}

void MemoryWatch::setHeavyApps(std::vector<AppUsage> apps)
{
    // The comparison must come before the move, which takes the contents of apps. Passing both
    // ends also tells lists of different length apart. gb is compared exactly, so even a tiny
    // change in use signals.
    const bool same = std::equal(apps.begin(), apps.end(), m_heavyApps.begin(), m_heavyApps.end(),
                                 [](const AppUsage& a, const AppUsage& b) {
                                     return a.id == b.id && a.name == b.name && a.icon == b.icon && a.gb == b.gb
                                         && a.app == b.app;
                                 });
    m_heavyApps = std::move(apps);
    if (!same)
        Q_EMIT heavyAppsChanged();
}

void MemoryWatch::setNumbers(const Numbers& n)
{
    if (m_numbers == n)
        return;
    m_numbers = n;
    Q_EMIT numbersChanged();
}

void MemoryWatch::quit(int id)
{
    for (const AppUsage& a : m_heavyApps) {
        if (static_cast<int>(a.id) == id) {
            const AppUsage app = a;   // quit() may replace the list
            quit(app);
            return;
        }
    }
}

QVariantList MemoryWatch::heavyAppsForViews() const
{
    QVariantList out;
    // The app field is left out: a view hands back only the id, and quit(int) finds the process to
    // ask in the current list.
    for (const AppUsage& a : m_heavyApps)
        out.append(QVariantMap{{QStringLiteral("id"), static_cast<int>(a.id)},
                               {QStringLiteral("name"), a.name},
                               {QStringLiteral("icon"), a.icon},
                               {QStringLiteral("gb"), a.gb}});
    return out;
}

QVariantMap MemoryWatch::numbersForViews() const
{
    // The last two entries are worked out here, so views need not repeat the rule that chooses
    // between swapped and compressed.
    return {{QStringLiteral("total"), m_numbers.total},
            {QStringLiteral("available"), m_numbers.available},
            {QStringLiteral("game"), m_numbers.game},
            {QStringLiteral("swapped"), m_numbers.swapped},
            {QStringLiteral("compressed"), m_numbers.compressed},
            {QStringLiteral("shortfall"), m_numbers.shortfall()},
            {QStringLiteral("onDisk"), m_numbers.onDisk()}};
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
    // These words go into the log and the analytics event, so they are not translated.
    case Level::warning: return QStringLiteral("warning");
    case Level::critical: return QStringLiteral("critical");
    case Level::normal: break;
    }
    return QStringLiteral("normal");
}

QString MemoryWatch::gb(double value)
{
    // Plain digits as the user writes them: their decimal sign, no grouping.
    QLocale locale;
    // 1234.56 gives "1234.6" in a US English locale and "1234,6" in a German one.
    locale.setNumberOptions(locale.numberOptions() | QLocale::OmitGroupSeparator);
    const QString text = locale.toString(value, 'f', 1);
    return text.isEmpty() ? Localisation::format(QStringLiteral("%.1f"), {value}) : text;
}

QString MemoryWatch::listText(const std::vector<AppUsage>& apps)
{
    QStringList entries;
    // Quoting each entry keeps the log line whole when an application's name holds a quote or a
    // line break.
    for (const AppUsage& a : apps)
        entries << quoted(a.name + QLatin1Char(' ') + Localisation::format(QStringLiteral("%.1f"), {a.gb}) + QStringLiteral(" GB"));
    return QLatin1Char('[') + entries.join(QStringLiteral(", ")) + QLatin1Char(']');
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
    // A 3 is taken as critical, as is anything above 4; 0 and negative values are normal.
    default: return *raw < 3 ? Level::normal : Level::critical;
    }
}

MemoryWatch::Level MemoryWatch::pressure()
{
    return levelFromRaw(platform::memoryPressureLevel());
}

std::vector<MemoryWatch::AppUsage> MemoryWatch::heavyApps(double minimumGB, int limit)
{
    // Also protects the cast near the end: a negative limit would become a huge size_t and cut
    // nothing.
    if (limit <= 0)
        return {};
    const QString ownBundle = Brand::bundlePath();
    const DataFolder data;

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
        // This only decides which applications get an entry. Processes passed over here are still
        // weighed in the second loop and can add to an entry that holds them.
        if (!app.regular || app.executable.isEmpty())
            continue;
        const AppRoot root = rootOf(app.executable);
        if (underFolder(app.executable, ownBundle) || data.holds(app.executable))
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
        if (data.holds(p.executable))
            continue;
        // The break after a match keeps a process from being counted twice. Two running copies of
        // /opt/edit/edit with 0.5 and 0.4 GB thus give 0.9 GB to the first and 0 to the second,
        // which the minimum of 0.3 then drops.
        for (Kept& k : kept) {
            if (!k.root.contains(p.executable))
                continue;
            // A process whose size cannot be read adds nothing, but its application stays in the
            // running.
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
        // The file name without its last suffix stands in for a missing name: "editor.bin" gives
        // "editor". A name such as ".tool" leaves nothing, hence the question mark.
        QString name = k.app.name.isEmpty() ? QFileInfo(k.app.executable).completeBaseName() : k.app.name;
        if (name.isEmpty())
            name = QStringLiteral("?");
        out.push_back({k.app.pid, name, QString(), gb, k.app.pid});
    }
    // Equal sizes keep the order of the running list, so ties do not reshuffle the entries.
    // Sorting must come before the cut, or large applications late in the list could be lost.
    std::stable_sort(out.begin(), out.end(), [](const AppUsage& a, const AppUsage& b) { return a.gb > b.gb; });
    if (out.size() > static_cast<size_t>(limit))
        out.resize(static_cast<size_t>(limit));
    return out;
}

double MemoryWatch::gameGB()
{
    const DataFolder data;
    auto& table = platform::ProcessTable::current();
    qint64 bytes = 0;
    for (const platform::ProcessInfo& p : table.list()) {
        // The whole process table is walked here, not the application list. Entries without a
        // program path cannot be placed and are left out.
        if (p.pid <= 0 || p.executable.isEmpty() || !data.holds(p.executable))
            continue;
        if (auto rss = table.residentBytes(p.pid))
            bytes += *rss;
    }
    return static_cast<double>(bytes) / kGiB;
}

MemoryWatch::Numbers MemoryWatch::measure()
{
    const platform::MemoryFigures f = platform::memoryFigures();
    Numbers n;
    if (f.ok) {
        n.total = static_cast<double>(f.totalBytes) / kGiB;
        n.available = static_cast<double>(f.availableBytes) / kGiB;
        n.swapped = static_cast<double>(f.swapUsedBytes) / kGiB;
        n.compressed = static_cast<double>(f.compressedBytes) / kGiB;
    }
    // Measured separately from the machine's figures: when those cannot be read, the other four
    // fields stay 0, and so does the shortfall, but the game's use is still filled in.
    n.game = gameGB();
    return n;
}
