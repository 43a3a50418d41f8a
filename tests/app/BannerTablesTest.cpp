// What the banners and the facts row show, as tables: the update banner's
// title, second line and trailing element for every state, the required-
// update button's enabled states and hint, the Low Power banner's busy
// state, the low-memory banner's numbers in the user's locale with its
// disclosure, and the facts row's engine capsule and play-time line; with
// the numbers that are not numbers (NaN, ±∞, negatives) made safe.

#include "tests/app/AppFixture.h"

#include "Localisation.h"
#include "Views/Launcher/Banners.h"

#include <QLocale>

#include <cmath>
#include <limits>

using namespace apptest;

namespace {

// Both values are fed in as inputs of the percentage, memory and play-time checks. NaN compares
// false with everything, so a plain lower and upper limit does not catch it, and an infinity must
// not reach a conversion to an integer.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The fixture behind all the table tests. The default locale and the marking switch belong to the
// whole process, so TearDown puts both back; a test that leaves a German locale or marked texts
// behind would otherwise change the expected strings of the next one.
class BannerTables : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Forgets the shared models and the stored settings first, so a state left by an earlier
        // test cannot reach the tables.
        freshStart();
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    }
    void TearDown() override
    {
        QLocale::setDefault(QLocale::system());
        Localisation::setMarking(false);
    }
};

using Kind = Updater::State::Kind;
using Line = Banners::Update::Line;
using Trailing = Banners::Update::Trailing;

} // namespace

// Three functions share one rule: anything not finite becomes 0, the rest is clamped to 0..1, and
// the percentage is then truncated. So 0.999 gives 99 and never an early 100, 0.0049 gives 0, and
// 1.7 gives 100. Positive infinity gives 0 and not 100, because the finite check wins over the
// clamp.
TEST_F(BannerTables, PercentagesAreTruncatedFiniteAndClamped)
{
    const struct {
        double p;
        int percent;
        double fraction;
        const char* en;
        // German sets a no-break space (U+00A0) between number and sign, English sets none. Both
        // are spelled out, since an ordinary space would look the same on screen and still fail
        // the comparison.
        const char* de;
    } cases[] = {
        {0, 0, 0, "0%", "0\u00A0%"},          {0.999, 99, 0.999, "99%", "99\u00A0%"},
        {0.5, 50, 0.5, "50%", "50\u00A0%"},   {1, 100, 1, "100%", "100\u00A0%"},
        {0.0049, 0, 0.0049, "0%", "0\u00A0%"}, {1.7, 100, 1, "100%", "100\u00A0%"},
        {-0.2, 0, 0, "0%", "0\u00A0%"},       {kNaN, 0, 0, "0%", "0\u00A0%"},
        {kInf, 0, 0, "0%", "0\u00A0%"},       {-kInf, 0, 0, "0%", "0\u00A0%"},
        {std::numeric_limits<double>::denorm_min(), 0, std::numeric_limits<double>::denorm_min(), "0%", "0\u00A0%"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Banners::percent(c.p), c.percent) << c.p;
        EXPECT_DOUBLE_EQ(Banners::fraction(c.p), c.fraction) << c.p;
        // The locale is handed in here, so the default that SetUp chose plays no part in these two
        // checks.
        EXPECT_EQ(Banners::percentText(c.p, QLocale(QLocale::English)), QString::fromUtf8(c.en)) << c.p;
        EXPECT_EQ(Banners::percentText(c.p, QLocale(QLocale::German)), QString::fromUtf8(c.de)) << c.p;
    }
}

// Each row goes through Banners::update() and is compared field by field. The rows fix an order of
// precedence: no release or the marketing pictures hide everything, even a failure; then the
// updater's state chooses the second line; in the idle state a required update's own text comes
// before the notes, and the restart sentence stands in when there are no notes.
TEST_F(BannerTables, TheUpdateBannerFollowsTheUpdatersState)
{
    const QString v = QStringLiteral("2.4.0");
    // Holds a tag and an entity on purpose: the table expects exactly this string back, so notes
    // that were escaped, unescaped or stripped on the way would fail.
    const QString notes = QStringLiteral("<b>Faster</b> start &amp; fixes");
    const QString restarts = QStringLiteral("Corvelle restarts by itself. A running game keeps going.");
    const QString noLonger = QStringLiteral("This version no longer works with MTGO. Update to keep playing.");
    // The first five columns are the arguments, the rest the expected result. The title depends on
    // `must` alone among the shown rows, so a required update that is downloading or has failed
    // keeps its "Update required" title while the second line and the trailing element follow the
    // state.
    const struct {
        std::optional<QString> release;
        QString notes;
        Updater::State state;
        bool must;
        bool marketing;
        bool shown;
        const char* title;
        Line line;
        QString lineText;
        // True where the line comes from outside the launcher, that is the release notes or the
        // failure message, and false for the banner's own sentences. In the required row the notes
        // are passed but not used, so it is false there.
        bool outside;
        Trailing trailing;
        const char* percent;
        double progress;
    } cases[] = {
        {std::nullopt, notes, {}, false, false, false, "", Line::none, {}, false, Trailing::none, "", 0},
        {std::nullopt, notes, {}, true, false, false, "", Line::none, {}, false, Trailing::none, "", 0},
        {v, notes, {}, false, true, false, "", Line::none, {}, false, Trailing::none, "", 0},
        {v, notes, {}, false, false, true, "Version 2.4.0 is available", Line::caption, notes, true, Trailing::update, "", 0},
        {v, {}, {}, false, false, true, "Version 2.4.0 is available", Line::caption, restarts, false, Trailing::update, "", 0},
        // Required: its own text stands over the notes.
        {v, notes, {}, true, false, true, "Update required: version 2.4.0", Line::caption, noLonger, false, Trailing::update, "", 0},
        {v, notes, {Kind::downloading, 0.999, {}}, false, false, true, "Version 2.4.0 is available", Line::progress, {}, false, Trailing::percent, "99%", 0.999},
        {v, notes, {Kind::downloading, 0, {}}, true, false, true, "Update required: version 2.4.0", Line::progress, {}, false, Trailing::percent, "0%", 0},
        {v, notes, {Kind::downloading, kNaN, {}}, false, false, true, "Version 2.4.0 is available", Line::progress, {}, false, Trailing::percent, "0%", 0},
        {v, notes, {Kind::downloading, -3, {}}, false, false, true, "Version 2.4.0 is available", Line::progress, {}, false, Trailing::percent, "0%", 0},
        {v, notes, {Kind::downloading, kInf, {}}, false, false, true, "Version 2.4.0 is available", Line::progress, {}, false, Trailing::percent, "0%", 0},
        {v, notes, {Kind::installing, 0, {}}, false, false, true, "Version 2.4.0 is available", Line::installing, QStringLiteral("Installing the update…"), false, Trailing::spinner, "", 0},
        {v, notes, {Kind::failed, 0, QStringLiteral("<i>The disk is full.</i>")}, true, false, true, "Update required: version 2.4.0", Line::failure, QStringLiteral("<i>The disk is full.</i>"), true, Trailing::tryAgain, "", 0},
        {v, notes, {Kind::failed, 0, QStringLiteral("x")}, false, true, false, "", Line::none, {}, false, Trailing::none, "", 0},
    };
    int row = 0;
    for (const auto& c : cases) {
        const Banners::Update u = Banners::update(c.release, c.notes, c.state, c.must, c.marketing);
        // The rows have no names, so a failure reports the row's index, counted from 0.
        SCOPED_TRACE(row++);
        EXPECT_EQ(u.shown, c.shown);
        EXPECT_EQ(u.title, QString::fromUtf8(c.title));
        EXPECT_EQ(u.line, c.line);
        EXPECT_EQ(u.lineText, c.lineText);
        EXPECT_EQ(u.lineIsOutside, c.outside);
        EXPECT_EQ(u.trailing, c.trailing);
        EXPECT_EQ(u.percentText, QString::fromUtf8(c.percent));
        EXPECT_DOUBLE_EQ(u.progress, c.progress);
    }

    // Outside text of absurd length is cut at the end; short text never.
    const QString huge(1 << 20, QLatin1Char('n'));
    // The text is 1,048,576 characters long. The result must be exactly as long as the limit with
    // the ellipsis as its last character, so the ellipsis counts towards the limit and is not
    // added on top.
    const Banners::Update cut = Banners::update(v, huge, {}, false, false);
    EXPECT_EQ(cut.lineText.size(), Banners::kOutsideTextLimit);
    EXPECT_TRUE(cut.lineText.endsWith(QChar(0x2026)));
    // The failure message takes another path than the notes: it arrives in the state's third
    // field, with the notes empty here. It has to meet the same limit.
    const Banners::Update failedCut = Banners::update(v, {}, {Kind::failed, 0, huge}, false, false);
    EXPECT_EQ(failedCut.lineText.size(), Banners::kOutsideTextLimit);
    // Never inside a surrogate pair.
    QString emoji;
    // This character lies outside the Basic Multilingual Plane, so it takes two UTF-16 units in a
    // QString; ten of them make 20 units.
    for (int i = 0; i < 10; ++i)
        emoji += QString::fromUtf8("🂡");
    // A limit of 6 leaves five units beside the ellipsis, which would end in the middle of the
    // third character. The cut therefore steps back to four units, two whole characters, and the
    // result is five units long, one below the limit.
    const QString c5 = Banners::cut(emoji, 6);
    // The unit just before the ellipsis. A high surrogate there would have lost its second half.
    EXPECT_FALSE(c5.at(c5.size() - 2).isHighSurrogate());
    EXPECT_EQ(c5, QString::fromUtf8("🂡🂡…"));
}

// Two independent rules: the button needs a release and an updater that is idle or failed, while
// the hint depends on the release alone. So without a release the hint stands even during a
// download, and with one it is absent even when the button is disabled.
TEST_F(BannerTables, TheRequiredUpdateButtonIsEnabledOnlyWithAReleaseWhenIdleOrFailed)
{
    const struct {
        bool release;
        Kind state;
        bool enabled;
        bool hint;
    } cases[] = {
        {true, Kind::idle, true, false},         {true, Kind::failed, true, false},
        {true, Kind::downloading, false, false}, {true, Kind::installing, false, false},
        {false, Kind::idle, false, true},        {false, Kind::failed, false, true},
        {false, Kind::downloading, false, true},
    };
    for (const auto& c : cases) {
        const Banners::RequiredUpdate r = Banners::requiredUpdate(c.release, c.state);
        EXPECT_EQ(r.enabled, c.enabled) << c.release << " " << static_cast<int>(c.state);
        EXPECT_EQ(r.connectHint, c.hint) << c.release << " " << static_cast<int>(c.state);
    }
}

// The banner is shown when the mode is on and no marketing pictures are being made. Spinner and
// button follow `busy` alone, also while the banner is hidden: the last row still expects the
// spinner, and the first an enabled button.
TEST_F(BannerTables, TheLowPowerBannerShowsWhileOnAndIsBusyWhileTurningOff)
{
    const struct {
        bool on, busy, marketing;
        bool shown, spinner, turnOff;
    } cases[] = {
        {false, false, false, false, false, true}, {true, false, false, true, false, true},
        {true, true, false, true, true, false},    {true, false, true, false, false, true},
        {true, true, true, false, true, false},
    };
    for (const auto& c : cases) {
        const Banners::LowPower l = Banners::lowPower(c.on, c.busy, c.marketing);
        EXPECT_EQ(l.shown, c.shown) << c.on << c.busy << c.marketing;
        EXPECT_EQ(l.spinner, c.spinner) << c.on << c.busy << c.marketing;
        EXPECT_EQ(l.turnOffEnabled, c.turnOff) << c.on << c.busy << c.marketing;
    }
}

TEST_F(BannerTables, TheLowMemoryBannerShowsItsNumbersInTheUsersLocale)
{
    // In order: total memory, free memory, MTGO's use, the amount moved to disk, the amount
    // compressed. Here 2.26 on disk is shown as 2.3 in both texts, and the 3.8 compressed appears
    // nowhere.
    const MemoryWatch::Numbers onDisk{16.0, 0.42, 3.14, 2.26, 3.8};
    // The 0.05 on disk is too little to be named, so the texts switch to the compressed amount,
    // 1.26 shown as 1.3, and to the explanation about processor time.
    const MemoryWatch::Numbers compressing{8.0, 0.5, 2.0, 0.05, 1.26};
    // One app for each icon case: a known symbol, none with an overlong name, a symbol name that
    // does not exist, and a file path. The last also carries an amount that is not a number.
    const std::vector<MemoryWatch::AppUsage> apps{
        {101, QStringLiteral("Web <b>browser</b>"), QStringLiteral("globe"), 2.6, 101},
        {102, QString(300, QLatin1Char('A')), QString(), 1.45, 102},
        {103, QStringLiteral("Unknown icon"), QStringLiteral("no.such.symbol"), 0.35, 103},
        {104, QStringLiteral("Picture"), QStringLiteral("/usr/share/icons/x.png"), kNaN, 104},
    };
    const struct {
        QLocale locale;
        MemoryWatch::Numbers numbers;
        const char* summary;
        const char* explanation;
        const char* firstAmount;
    } cases[] = {
        {QLocale(QLocale::English, QLocale::UnitedStates), onDisk, "0.4 GB free of 16.0 GB, about 2.3 GB missing",
         "MTGO uses 3.1 GB. Everything open together needs more memory than the Mac has, so macOS has moved 2.3 GB to "
         "the disk. The disk is much slower than memory, which is why the game stutters.",
         "2.6 GB"},
        {QLocale(QLocale::German, QLocale::Germany), onDisk, "0,4 GB free of 16,0 GB, about 2,3 GB missing",
         "MTGO uses 3,1 GB. Everything open together needs more memory than the Mac has, so macOS has moved 2,3 GB to "
         "the disk. The disk is much slower than memory, which is why the game stutters.",
         "2,6 GB"},
        {QLocale(QLocale::English, QLocale::UnitedStates), compressing, "0.5 GB free of 8.0 GB, about 1.3 GB missing",
         "MTGO uses 2.0 GB. Memory is almost full, so macOS is compressing 1.3 GB to make room. That costs processor "
         "time, which is why the game can stutter.",
         "2.6 GB"},
    };
    for (const auto& c : cases) {
        // memory() takes no locale, so the default is switched for each row. The German row
        // expects decimal commas inside English sentences: number format and language are set
        // separately, and this test loads no German texts.
        QLocale::setDefault(c.locale);
        // Closed, the explanation and the app list stay empty although apps are passed in; they
        // are filled only for the open banner.
        const Banners::Memory closed = Banners::memory(true, c.numbers, apps, false);
        EXPECT_TRUE(closed.shown);
        EXPECT_EQ(closed.summary, QString::fromUtf8(c.summary));
        EXPECT_EQ(closed.chevron, QStringLiteral("chevron.down"));
        EXPECT_EQ(closed.tooltip, QStringLiteral("Show details"));
        EXPECT_TRUE(closed.explanation.isEmpty());
        EXPECT_TRUE(closed.apps.empty());

        const Banners::Memory open = Banners::memory(true, c.numbers, apps, true);
        EXPECT_EQ(open.chevron, QStringLiteral("chevron.up"));
        EXPECT_EQ(open.tooltip, QStringLiteral("Hide details"));
        EXPECT_EQ(open.explanation, QString::fromUtf8(c.explanation));
        // An ASSERT and not an EXPECT, because the lines below index the list up to 3.
        ASSERT_EQ(open.apps.size(), 4u);
        EXPECT_FALSE(open.noAppsHint);
        EXPECT_EQ(open.apps[0].id, 101);
        EXPECT_EQ(open.apps[0].name, QStringLiteral("Web <b>browser</b>"));
        EXPECT_EQ(open.apps[0].symbol, QStringLiteral("globe"));
        EXPECT_EQ(open.apps[0].amount, QString::fromUtf8(c.firstAmount));
        // No icon, or one the symbol font lacks: no icon at all.
        EXPECT_TRUE(open.apps[1].symbol.isEmpty() && open.apps[1].image.isEmpty());
        // The 300-character name is cut down to exactly the limit.
        EXPECT_EQ(open.apps[1].name.size(), Banners::kAppNameLimit);
        EXPECT_TRUE(open.apps[2].symbol.isEmpty() && open.apps[2].image.isEmpty());
        // An image file; an amount that is not a number shows as 0.
        EXPECT_EQ(open.apps[3].image, QStringLiteral("file:///usr/share/icons/x.png"));
        // Only the first character is compared, since the decimal separator after it differs
        // between the rows.
        EXPECT_TRUE(open.apps[3].amount.startsWith(QLatin1Char('0')));
    }
    // The sentence checked at the end has decimal points, so the locale is set again and does not
    // depend on which row came last.
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));

    // No heavy apps: the hint; the banner down: not shown.
    const Banners::Memory none = Banners::memory(true, onDisk, {}, true);
    EXPECT_TRUE(none.noAppsHint);
    EXPECT_TRUE(none.apps.empty());
    // Apps and an open disclosure are passed as well, so it is the first argument alone that hides
    // the banner.
    EXPECT_FALSE(Banners::memory(false, onDisk, apps, true).shown);
    // Numbers that are not numbers show as 0.
    const Banners::Memory odd = Banners::memory(true, {kNaN, -kInf, kInf, -1, kNaN}, {}, true);
    EXPECT_EQ(odd.summary, QStringLiteral("0.0 GB free of 0.0 GB, about 0.0 GB missing"));
}

// The line appears only when wanted, outside the marketing pictures, and from one full hour on.
// Hours are truncated: 7199.9 seconds are still 1 hour, 3599.9 are none and hide it. One hour has
// its own singular text. 1e300 stops at 1,000,000,000,000 hours, which keeps the number inside the
// 64-bit range.
TEST_F(BannerTables, TheFactsRowNamesTheEngineAndThePlayTimeInWholeHours)
{
    const QString one = QStringLiteral("With Corvelle, you have played MTGO for 1 hour.");
    const struct {
        WineEngine engine;
        bool wanted;
        double seconds;
        bool marketing;
        QString playTime;   // empty: hidden
    } cases[] = {
        {WineEngine::arm64, true, 7200, false, QStringLiteral("With Corvelle, you have played MTGO for 2 hours.")},
        {WineEngine::rosetta, true, 3600, false, one},
        {WineEngine::rosetta, true, 7199.9, false, one},
        {WineEngine::rosetta, true, 3599.9, false, {}},
        {WineEngine::rosetta, false, 7200, false, {}},
        {WineEngine::rosetta, true, 7200, true, {}},
        {WineEngine::rosetta, true, 3600.0 * 12345, false, QStringLiteral("With Corvelle, you have played MTGO for 12,345 hours.")},
        {WineEngine::rosetta, true, kNaN, false, {}},
        {WineEngine::rosetta, true, kInf, false, {}},
        {WineEngine::rosetta, true, -7200, false, {}},
        {WineEngine::rosetta, true, 1e300, false, QStringLiteral("With Corvelle, you have played MTGO for 1,000,000,000,000 hours.")},
    };
    for (const auto& c : cases) {
        const Banners::Facts f = Banners::facts(c.engine, c.wanted, c.seconds, c.marketing);
        // A missing play time and an empty string are folded together here, so the rows can write
        // a hidden line as {}.
        EXPECT_EQ(f.playTime.value_or(QString()), c.playTime) << c.seconds << " " << c.wanted << " " << c.marketing;
        ASSERT_EQ(f.facts.size(), 3u);
        // Of the three facts only the first depends on the engine; the other two are compared with
        // fixed texts in each row.
        const bool rosetta = c.engine == WineEngine::rosetta;
        EXPECT_EQ(f.facts[0].symbol, rosetta ? QStringLiteral("cpu") : QStringLiteral("cpu.fill"));
        EXPECT_EQ(f.facts[0].text, rosetta ? QStringLiteral("Compatibility engine") : QStringLiteral("Native on Apple Silicon"));
        EXPECT_EQ(f.facts[1].symbol, QStringLiteral("checkmark.seal.fill"));
        EXPECT_EQ(f.facts[1].text, QStringLiteral("Official MTGO client"));
        EXPECT_EQ(f.facts[2].symbol, QStringLiteral("lock.shield.fill"));
        EXPECT_EQ(f.facts[2].text, QStringLiteral("Game files untouched"));
    }
    EXPECT_EQ(Banners::wholeHours(7200), std::optional<qint64>(2));
    EXPECT_EQ(Banners::wholeHours(kNaN), std::nullopt);
}

TEST_F(BannerTables, EveryTextOfTheTablesPassesThroughTheLookup)
{
    // With marking on, a text that went through the lookup starts with kMark, so one written
    // straight into the code shows up by its missing prefix. TearDown switches it off again.
    Localisation::setMarking(true);
    const QString mark = Localisation::kMark;
    const QString v = QStringLiteral("2.4.0");
    // These two states with empty notes are chosen because both lines are then the banner's own.
    // Release notes and failure messages come from outside and carry no mark.
    for (const Updater::State& s : {Updater::State{}, Updater::State{Kind::installing, 0, {}}}) {
        const Banners::Update u = Banners::update(v, {}, s, false, false);
        EXPECT_TRUE(u.title.startsWith(mark));
        EXPECT_TRUE(u.lineText.startsWith(mark));
    }
    EXPECT_TRUE(Banners::update(v, {}, {}, true, false).lineText.startsWith(mark));
    const Banners::Memory m = Banners::memory(true, {16, 1, 3, 2, 1}, {}, true);
    for (const QString& t : {m.summary, m.tooltip, m.explanation})
        EXPECT_TRUE(t.startsWith(mark)) << t.toStdString();
    const Banners::Facts f = Banners::facts(WineEngine::arm64, true, 36000, false);
    // Dereferenced without a check: 36000 seconds are 10 hours, so there is a value.
    EXPECT_TRUE(f.playTime->startsWith(mark));
    for (const auto& fact : f.facts)
        EXPECT_TRUE(fact.text.startsWith(mark));
}
