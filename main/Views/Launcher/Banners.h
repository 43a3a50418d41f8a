#pragma once
// What the banners and the facts row show, worked out from the models'
// values: the update banner, the Low Power banner, the low-memory banner,
// the required-update button and the facts row. Pure functions of their
// inputs, so a table test reaches every case; the views call the
// `Banners` singleton with the models' values and bind to the answer.
//
// Numbers are made safe here: a fraction that is not finite or is negative
// counts as 0, one above 1 as 1; percentages are truncated (0.999 is 99 %);
// outside text is cut at the end when absurdly long.

#include "Settings.h"
#include "Updates/Updater.h"
#include "Watchers/MemoryWatch.h"

#include <QLocale>
#include <QObject>
#include <QString>
#include <QVariantList>
#include <QVariantMap>

#include <optional>
#include <vector>

namespace Banners {

// A fraction from 0 to 1: NaN, ±∞ and negatives give 0, more than 1 gives 1.
double fraction(double p);
// The whole percentage of a fraction, truncated towards zero (0 to 100).
int percent(double p);
// The percentage as the user's locale writes it ("99%", "99 %").
QString percentText(double p, const QLocale& locale = QLocale());
// The whole hours of a number of seconds; nothing under one hour and for a
// value that is not finite or is negative.
std::optional<qint64> wholeHours(double seconds);
// Outside text cut to at most `max` characters (never inside a surrogate
// pair), with "…" when it was cut.
QString cut(const QString& text, int max);
// A GB amount for the low-memory banner (MemoryWatch::gb): a value that is
// not finite or is negative shows as 0.
QString gb(double value);

inline constexpr int kOutsideTextLimit = 2000;
inline constexpr int kAppNameLimit = 200;

struct Update {
    enum class Line { none, progress, failure, installing, caption };
    enum class Trailing { none, percent, tryAgain, spinner, update };
    bool shown = false;
    QString title;
    Line line = Line::none;
    QString lineText;        // failure, installing and caption
    bool lineIsOutside = false;   // the failure message or the release notes
    double progress = 0;     // progress, 0...1
    Trailing trailing = Trailing::none;
    QString percentText;     // percent
};
// `release`: the version on offer, nothing when none is.
Update update(const std::optional<QString>& release, const QString& notes, const Updater::State& state,
              bool mustUpdate, bool marketing);

struct RequiredUpdate {
    bool enabled = false;
    bool connectHint = false;
};
RequiredUpdate requiredUpdate(bool hasRelease, Updater::State::Kind state);

struct LowPower {
    bool shown = false;
    bool spinner = false;
    bool turnOffEnabled = true;
};
LowPower lowPower(bool on, bool busy, bool marketing);

struct Memory {
    struct App {
        int id = 0;
        QString name;
        QString symbol;  // the app's icon as a symbol's name, or
        QString image;   // as an image file's address; both empty: no icon
        QString amount;  // "2.6 GB"
    };
    bool shown = false;
    QString summary;
    bool expanded = false;
    QString chevron;
    QString tooltip;
    QString explanation;
    std::vector<App> apps;
    bool noAppsHint = false;
};
Memory memory(bool lowMemory, const MemoryWatch::Numbers& numbers, const std::vector<MemoryWatch::AppUsage>& apps,
              bool expanded);

struct Facts {
    struct Fact {
        QString symbol;
        QString text;
    };
    std::optional<QString> playTime;
    std::vector<Fact> facts;
};
Facts facts(WineEngine engine, bool showsPlayTime, double playSeconds, bool marketing);

} // namespace Banners

// The views' side: each call takes the models' values as the view binds
// them and answers with the same content as a map.
class BannersBridge : public QObject {
    Q_OBJECT
public:
    static BannersBridge& shared();

    // version: empty when no release is on offer; kind: Updater.StateKind.
    Q_INVOKABLE QVariantMap update(const QString& version, const QString& notes, int kind, double progress,
                                   const QString& message, bool mustUpdate, bool marketing) const;
    Q_INVOKABLE QVariantMap requiredUpdate(const QString& version, int kind) const;
    Q_INVOKABLE QVariantMap lowPower(bool on, bool busy, bool marketing) const;
    // numbers and apps in MemoryWatch's forms for the views.
    Q_INVOKABLE QVariantMap memory(bool lowMemory, const QVariantMap& numbers, const QVariantList& apps,
                                   bool expanded) const;
    Q_INVOKABLE QVariantMap facts(const QString& engine, bool showsPlayTime, double playSeconds, bool marketing) const;

private:
    BannersBridge() = default;
};
