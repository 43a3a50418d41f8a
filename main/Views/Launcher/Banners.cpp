/*
 * Turns the launcher's raw state (release, update progress, memory figures, play time) into values
 * ready to show: texts, symbol names and flags. The functions in the Banners namespace hold the
 * rules and keep no state, so the same input gives the same result under one language.
 * BannersBridge wraps them for callers that deal in QVariant: it converts loose arguments to typed
 * ones, calls the function of the same name and returns its result as a map with string keys. Bad
 * numbers and unknown codes are replaced on the way in, and long names and messages are cut before
 * they are shown.
 */
#include "Views/Launcher/Banners.h"

#include "Brand.h"
#include "Localisation.h"
#include "Views/Style/Symbols.h"

#include <QUrl>

#include <cmath>
#include <limits>

namespace Banners {

// Forces a progress value into 0 to 1. NaN and both infinities give 0, so positive infinity counts
// as no progress, not as complete; 1.7 gives 1.
double fraction(double p)
{
    if (!std::isfinite(p) || p <= 0)
        return 0;
    return p >= 1 ? 1 : p;
}

int percent(double p)
{
    // Truncated towards zero: 0.999 is 99, never rounded up to 100.
    return static_cast<int>(std::trunc(fraction(p) * 100.0));
}

// The number is written by the locale, and the spacing of the sign depends on the language alone:
// 0.5 is "50%" in English, while German puts U+00A0 between "50" and the sign so that a line break
// can't part them.
QString percentText(double p, const QLocale& locale)
{
    const QString number = locale.toString(percent(p));
    QString sign = locale.percent();
    if (sign.isEmpty())
        sign = QStringLiteral("%");
    // The languages that set the sign apart by a no-break space.
    switch (locale.language()) {
    case QLocale::German:
    case QLocale::French:
    case QLocale::Spanish:
    case QLocale::Swedish:
    case QLocale::NorwegianBokmal:
    case QLocale::Danish:
    case QLocale::Finnish:
    case QLocale::Czech:
    case QLocale::Slovak:
    case QLocale::Russian:
    case QLocale::Ukrainian:
        return number + QChar(0x00A0) + sign;
    default:
        return number + sign;
    }
}

// Full hours, rounded down, or nothing below one hour: 3599 seconds gives no value, 7199 gives 1
// and 7200 gives 2. A result is therefore at least 1. NaN and infinity give no value either.
std::optional<qint64> wholeHours(double seconds)
{
    if (!std::isfinite(seconds) || seconds < 3600)
        return std::nullopt;
    const double hours = std::floor(seconds / 3600.0);
    // Far beyond any real play time; never converted out of range.
    constexpr double kMost = 1e12;
    return static_cast<qint64>(std::min(hours, kMost));
}

// Shortens to at most max UTF-16 units, with the ellipsis counted in: "abcdef" cut to 4 keeps
// three letters and becomes "abc…". Text that already fits comes back unchanged, and a limit of
// zero or less gives an empty string.
QString cut(const QString& text, int max)
{
    if (max <= 0)
        return {};
    if (text.size() <= max)
        return text;
    qsizetype end = max - 1;
    // A high surrogate at the end would lose its partner and leave half a character, so it goes
    // too and the result is one unit shorter than max.
    if (end > 0 && text.at(end - 1).isHighSurrogate())
        --end;
    return text.left(end) + QChar(0x2026);
}

// NaN, infinite and negative amounts are formatted as 0. The MemoryWatch qualifier matters: a bare
// gb() here would call this function again.
QString gb(double value)
{
    return MemoryWatch::gb(std::isfinite(value) && value > 0 ? value : 0);
}

Update update(const std::optional<QString>& release, const QString& notes, const Updater::State& state,
              bool mustUpdate, bool marketing)
{
    Update u;
    // With no release, or in marketing mode, the default value goes back and the updater's state
    // isn't looked at.
    if (!release || marketing)
        return u;
    u.shown = true;
    const QString version = cut(*release, 100);
    u.title = mustUpdate ? L(QStringLiteral("Update required: version %@"), {version})
                         : L(QStringLiteral("Version %@ is available"), {version});
    using Kind = Updater::State::Kind;
    switch (state.kind) {
    case Kind::downloading:
        u.line = Update::Line::progress;
        // Bar and text start from the same number and both pass through fraction(), so they stay
        // in step: a progress of 1.2 fills the bar and reads 100.
        u.progress = fraction(state.progress);
        u.trailing = Update::Trailing::percent;
        u.percentText = percentText(state.progress);
        break;
    case Kind::failed:
        u.line = Update::Line::failure;
        u.lineText = cut(state.message, kOutsideTextLimit);
        // Marks a line whose text was handed in by the caller, as opposed to the sentences looked
        // up with L() here. Such text is also limited to kOutsideTextLimit.
        u.lineIsOutside = true;
        u.trailing = Update::Trailing::tryAgain;
        break;
    case Kind::installing:
        u.line = Update::Line::installing;
        u.lineText = L(QStringLiteral("Installing the update…"));
        u.trailing = Update::Trailing::spinner;
        break;
    case Kind::idle:
        u.line = Update::Line::caption;
        // Order matters: a required update states its reason even when there are release notes,
        // which are then not shown. The restart hint is left for an optional update with empty
        // notes.
        if (mustUpdate) {
            u.lineText = L(QStringLiteral("This version no longer works with MTGO. Update to keep playing."));
        } else if (!notes.isEmpty()) {
            u.lineText = cut(notes, kOutsideTextLimit);
            u.lineIsOutside = true;
        } else {
            u.lineText = L(QStringLiteral("%@ restarts by itself. A running game keeps going."), {Brand::name()});
        }
        u.trailing = Update::Trailing::update;
        break;
    }
    return u;
}

// The first value allows the update to be started: a release must be known and neither a download
// nor an installation may be running. A failed attempt counts as startable, so the user can try
// again. The second value is true exactly when no release is known.
RequiredUpdate requiredUpdate(bool hasRelease, Updater::State::Kind state)
{
    using Kind = Updater::State::Kind;
    return {hasRelease && (state == Kind::idle || state == Kind::failed), !hasRelease};
}

// Marketing mode affects only whether the banner is shown. The spinner and the enabled state of
// the off switch are opposites, both taken from busy.
LowPower lowPower(bool on, bool busy, bool marketing)
{
    return {on && !marketing, busy, !busy};
}

Memory memory(bool lowMemory, const MemoryWatch::Numbers& numbers, const std::vector<MemoryWatch::AppUsage>& apps,
              bool expanded)
{
    Memory m;
    m.shown = lowMemory;
    m.expanded = expanded;
    m.summary = L(QStringLiteral("%@ GB free of %@ GB, about %@ GB missing"),
                  {gb(numbers.available), gb(numbers.total), gb(numbers.shortfall())});
    m.chevron = expanded ? QStringLiteral("chevron.up") : QStringLiteral("chevron.down");
    m.tooltip = expanded ? L(QStringLiteral("Hide details")) : L(QStringLiteral("Show details"));
    // Collapsed, the explanation, the app rows and the hint about missing apps keep their
    // defaults; only the summary, chevron and tooltip are filled in.
    if (!expanded)
        return m;
    // The figure quoted follows the cause: the swapped amount when onDisk() holds, otherwise the
    // compressed amount.
    m.explanation =
        numbers.onDisk()
            ? L(QStringLiteral("MTGO uses %@ GB. Everything open together needs more memory than the Mac has, so macOS "
                               "has moved %@ GB to the disk. The disk is much slower than memory, which is why the "
                               "game stutters."),
                {gb(numbers.game), gb(numbers.swapped)})
            : L(QStringLiteral("MTGO uses %@ GB. Memory is almost full, so macOS is compressing %@ GB to make room. "
                               "That costs processor time, which is why the game can stutter."),
                {gb(numbers.game), gb(numbers.compressed)});
    for (const MemoryWatch::AppUsage& a : apps) {
        // Symbol and image both start empty and at most one is filled below. An icon that is
        // neither an absolute path nor a name with a known glyph leaves the row without a picture.
        Memory::App row{static_cast<int>(a.id), cut(a.name, kAppNameLimit), {}, {}, gb(a.gb) + QStringLiteral(" GB")};
        // An icon is a symbol's name, or the absolute path of an image file.
        if (a.icon.startsWith(QLatin1Char('/')))
            row.image = QUrl::fromLocalFile(a.icon).toString();
        else if (!a.icon.isEmpty() && !Symbols::glyph(a.icon).isEmpty())
            row.symbol = a.icon;
        m.apps.push_back(row);
    }
    m.noAppsHint = apps.empty();
    return m;
}

Facts facts(WineEngine engine, bool showsPlayTime, double playSeconds, bool marketing)
{
    Facts f;
    if (showsPlayTime && !marketing) {
        // Below one full hour there is no value and playTime stays unset. Exactly 1, which covers
        // 3600 up to just under 7200 seconds, has its own sentence for the singular.
        if (const std::optional<qint64> hours = wholeHours(playSeconds)) {
            f.playTime = *hours == 1
                ? L(QStringLiteral("With %@, you have played MTGO for 1 hour."), {Brand::name()})
                : L(QStringLiteral("With %@, you have played MTGO for %@ hours."), {Brand::name(), QLocale().toString(*hours)});
        }
    }
    const bool rosetta = engine == WineEngine::rosetta;
    f.facts = {
        {rosetta ? QStringLiteral("cpu") : QStringLiteral("cpu.fill"),
         rosetta ? L(QStringLiteral("Compatibility engine")) : L(QStringLiteral("Native on Apple Silicon"))},
        {QStringLiteral("checkmark.seal.fill"), L(QStringLiteral("Official MTGO client"))},
        {QStringLiteral("lock.shield.fill"), L(QStringLiteral("Game files untouched"))},
    };
    return f;
}

} // namespace Banners

namespace {

// These names are what the bridge's callers compare against, so renaming one here means changing
// them too. With no default label, a compiler's switch warning can point out an enumerator added
// later.
QString lineName(Banners::Update::Line line)
{
    using Line = Banners::Update::Line;
    switch (line) {
    case Line::progress: return QStringLiteral("progress");
    case Line::failure: return QStringLiteral("failure");
    case Line::installing: return QStringLiteral("installing");
    case Line::caption: return QStringLiteral("caption");
    case Line::none: break;
    }
    return QStringLiteral("none");
}

QString trailingName(Banners::Update::Trailing trailing)
{
    using T = Banners::Update::Trailing;
    switch (trailing) {
    case T::percent: return QStringLiteral("percent");
    case T::tryAgain: return QStringLiteral("tryAgain");
    case T::spinner: return QStringLiteral("spinner");
    case T::update: return QStringLiteral("update");
    case T::none: break;
    }
    return QStringLiteral("none");
}

// Compares with the known values instead of casting, so a number outside the enumeration becomes
// idle and never an invalid Kind.
Updater::State::Kind kindOf(int kind)
{
    using K = Updater::State::Kind;
    switch (kind) {
    case static_cast<int>(K::downloading): return K::downloading;
    case static_cast<int>(K::installing): return K::installing;
    case static_cast<int>(K::failed): return K::failed;
    default: return K::idle;
    }
}

// A missing map key arrives as an invalid QVariant, which doesn't convert, and so reads as 0.
double number(const QVariant& v)
{
    bool ok = false;
    const double d = v.toDouble(&ok);
    return ok ? d : 0;
}

} // namespace

// Created on the first call and never deleted, so the reference stays usable until the process
// ends, even while other static objects are being destroyed.
BannersBridge& BannersBridge::shared()
{
    static BannersBridge* bridge = new BannersBridge();
    return *bridge;
}

QVariantMap BannersBridge::update(const QString& version, const QString& notes, int kind, double progress,
                                  const QString& message, bool mustUpdate, bool marketing) const
{
    // An empty version string stands for no release, because the argument can't be absent as an
    // optional can.
    const Banners::Update u = Banners::update(version.isEmpty() ? std::nullopt : std::optional<QString>(version), notes,
                                              {kindOf(kind), progress, message}, mustUpdate, marketing);
    return {{QStringLiteral("shown"), u.shown},
            {QStringLiteral("title"), u.title},
            {QStringLiteral("line"), lineName(u.line)},
            {QStringLiteral("lineText"), u.lineText},
            {QStringLiteral("lineIsOutside"), u.lineIsOutside},
            {QStringLiteral("progress"), u.progress},
            {QStringLiteral("trailing"), trailingName(u.trailing)},
            {QStringLiteral("percentText"), u.percentText}};
}

QVariantMap BannersBridge::requiredUpdate(const QString& version, int kind) const
{
    const Banners::RequiredUpdate r = Banners::requiredUpdate(!version.isEmpty(), kindOf(kind));
    return {{QStringLiteral("enabled"), r.enabled}, {QStringLiteral("connectHint"), r.connectHint}};
}

QVariantMap BannersBridge::lowPower(bool on, bool busy, bool marketing) const
{
    const Banners::LowPower l = Banners::lowPower(on, busy, marketing);
    return {{QStringLiteral("shown"), l.shown},
            {QStringLiteral("spinner"), l.spinner},
            {QStringLiteral("turnOffEnabled"), l.turnOffEnabled}};
}

QVariantMap BannersBridge::memory(bool lowMemory, const QVariantMap& numbers, const QVariantList& apps, bool expanded) const
{
    MemoryWatch::Numbers n;
    n.total = number(numbers.value(QStringLiteral("total")));
    n.available = number(numbers.value(QStringLiteral("available")));
    n.game = number(numbers.value(QStringLiteral("game")));
    n.swapped = number(numbers.value(QStringLiteral("swapped")));
    n.compressed = number(numbers.value(QStringLiteral("compressed")));
    std::vector<MemoryWatch::AppUsage> list;
    // Entries are read by key, and a missing key gives id 0, an empty name or icon, or an amount
    // of 0; the row is kept all the same.
    for (const QVariant& v : apps) {
        const QVariantMap a = v.toMap();
        MemoryWatch::AppUsage u;
        u.id = static_cast<pid_t>(a.value(QStringLiteral("id")).toInt());
        u.name = a.value(QStringLiteral("name")).toString();
        u.icon = a.value(QStringLiteral("icon")).toString();
        u.gb = number(a.value(QStringLiteral("gb")));
        list.push_back(u);
    }
    const Banners::Memory m = Banners::memory(lowMemory, n, list, expanded);
    QVariantList rows;
    for (const Banners::Memory::App& a : m.apps)
        rows.append(QVariantMap{{QStringLiteral("id"), a.id},
                                {QStringLiteral("name"), a.name},
                                {QStringLiteral("symbol"), a.symbol},
                                {QStringLiteral("image"), a.image},
                                {QStringLiteral("amount"), a.amount}});
    return {{QStringLiteral("shown"), m.shown},
            {QStringLiteral("summary"), m.summary},
            {QStringLiteral("expanded"), m.expanded},
            {QStringLiteral("chevron"), m.chevron},
            {QStringLiteral("tooltip"), m.tooltip},
            {QStringLiteral("explanation"), m.explanation},
            {QStringLiteral("apps"), rows},
            {QStringLiteral("noAppsHint"), m.noAppsHint}};
}

QVariantMap BannersBridge::facts(const QString& engine, bool showsPlayTime, double playSeconds, bool marketing) const
{
    // An engine name that isn't recognised is treated as rosetta, which selects the compatibility
    // engine's symbol and text.
    const Banners::Facts f = Banners::facts(WineEngines::fromRaw(engine).value_or(WineEngine::rosetta), showsPlayTime,
                                            playSeconds, marketing);
    QVariantList capsules;
    for (const Banners::Facts::Fact& fact : f.facts)
        capsules.append(QVariantMap{{QStringLiteral("symbol"), fact.symbol}, {QStringLiteral("text"), fact.text}});
    // An unset play time becomes an empty string, so the key is present in the map in either case.
    return {{QStringLiteral("playTime"), f.playTime.value_or(QString())}, {QStringLiteral("facts"), capsules}};
}
