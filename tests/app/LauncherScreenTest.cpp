// The launcher window's rules as tables: each phase's capsule, dot, screen
// and buttons; the bars' fractions (never NaN, never out of range); the
// makers' site link and its language rule; when the Play button's Remote
// Play side button shows, its track and its tooltip.

#include "tests/app/AppFixture.h"

#include "Brand.h"
#include "Engine/Engine.h"
#include "Views/Launcher/LauncherScreen.h"
#include "Views/Style/Theme.h"
#include "tests/kit/Kit.h"

#include <QFile>
#include <QSet>
#include <QUrl>

#include <cmath>
#include <limits>

using namespace apptest;
using namespace LauncherScreens;

namespace {

// Each test starts from freshStart() and leaves the test bundle without site keys. The tests share
// Engine::shared() and the Info.plist on disk, so a value set in one would otherwise reach the
// next. Most tests check a free function against a table of cases; the others set the shared
// engine and read the result back through a LauncherScreen.
class LauncherRules : public ::testing::Test {
protected:
    void SetUp() override { freshStart(); }
    // Two null arrays, so both site keys are left out of the file, not written as empty strings.
    void TearDown() override { writeSite({}, {}); }

    // The test bundle's Info.plist with the site settings (none when empty).
    static void writeSite(const QByteArray& url, const QByteArray& languages)
    {
        // Null and empty differ here: a null array leaves the key out, while "" writes the key
        // with an empty string. Values go into the XML unescaped, so a case must not hold & or <.
        QByteArray extra;
        if (!url.isNull())
            extra += "<key>MTGOSiteURL</key><string>" + url + "</string>";
        if (!languages.isNull())
            extra += "<key>MTGOSiteLanguages</key><string>" + languages + "</string>";
        kit::writeFile(root() + QStringLiteral("/Test.app/Contents/Info.plist"),
                       "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>"
                       "<key>CFBundleDisplayName</key><string>Corvelle</string>"
                       "<key>CFBundleShortVersionString</key><string>1.0.0</string>"
                       "<key>CFBundleIdentifier</key><string>local.corvelle.tests</string>" +
                           extra + "</dict></plist>");
        // Has to follow the write: a reset before it could let Brand pick up the old file again.
        Brand::resetForTests();
    }
};

// Keeps the order of the buttons, so comparing the result with a list also checks their order on
// the screen, and a mismatch prints names instead of numbers.
QStringList names(const QList<Button>& buttons)
{
    QStringList out;
    for (Button b : buttons)
        out << buttonName(b);
    return out;
}

} // namespace

TEST_F(LauncherRules, EveryPhaseHasItsCapsuleDotScreenAndButtons)
{
    const QColor green = QColor::fromRgbF(0.30f, 0.85f, 0.45f);
    const struct {
        Phase::Kind kind;
        const char* capsule;
        QColor dot;
        const char* screen;
        QStringList buttons;
    } cases[] = {
        {Phase::Kind::checking, "Checking…", Theme::accent(), "checking", {}},
        {Phase::Kind::needsRosetta, "Rosetta 2 required", Theme::orange(), "needsRosetta", {"installRosetta"}},
        {Phase::Kind::needsInstall, "Not installed", Theme::accent(), "needsInstall", {"install"}},
        {Phase::Kind::installing, "Installing…", Theme::accent(), "installing", {"details"}},
        {Phase::Kind::ready, "Ready to play", green, "ready", {"play"}},
        {Phase::Kind::launching, "Starting…", Theme::accent(), "launching", {}},
        {Phase::Kind::running, "MTGO is running", green, "running", {"showGame", "quitGame"}},
        {Phase::Kind::failed, "Error", Theme::orange(), "failed", {"retry", "openLogs"}},
    };
    // The two sizes together prove one row per phase. A ninth row repeating a kind would leave the
    // set at 8 but make the table 9; a repeat among eight rows would make the set 7.
    QSet<Phase::Kind> seen;
    for (const PhaseLook& l : table())
        seen.insert(l.kind);
    EXPECT_EQ(seen.size(), 8);
    EXPECT_EQ(table().size(), 8u);
    for (const auto& c : cases) {
        const PhaseLook& l = look(c.kind);
        EXPECT_EQ(l.kind, c.kind);
        EXPECT_STREQ(l.capsule, c.capsule) << c.screen;
        EXPECT_EQ(dotColor(l.dot), c.dot) << c.screen;
        EXPECT_STREQ(l.screen, c.screen);
        // The screen's name and the phase's name in the log must stay the same word, so renaming
        // one means renaming the other.
        EXPECT_EQ(QString::fromLatin1(l.screen), Phase::logName(c.kind));
        EXPECT_EQ(names(l.buttons), c.buttons) << c.screen;
        // The screen's own file, in the views' module.
        const QUrl view = screenView(c.kind);
        EXPECT_EQ(view.scheme(), QStringLiteral("qrc")) << c.screen;
        EXPECT_TRUE(view.path().endsWith(QStringLiteral("Screen.qml"))) << c.screen;
        // QFile does not take qrc: addresses. The path of qrc:/a/XScreen.qml is /a/XScreen.qml,
        // and a colon in front makes it the resource path :/a/XScreen.qml.
        EXPECT_TRUE(QFile::exists(QLatin1Char(':') + view.path())) << view.toString().toStdString();
    }
}

TEST_F(LauncherRules, TheViewsModelFollowsThePhaseAndAFailureShowsError)
{
    LauncherScreen screen;
    int changes = 0;
    // Connected before the phase is set, and no event loop runs in this test, so the signal has to
    // arrive before setPhase returns. The count is a lower bound because one change may be
    // announced more than once.
    QObject::connect(&screen, &LauncherScreen::phaseChanged, [&] { ++changes; });
    Engine::shared().setPhase(Phase::failed(QStringLiteral("The disk is full.")));
    EXPECT_GE(changes, 1);
    EXPECT_EQ(screen.screen(), QStringLiteral("failed"));
    EXPECT_EQ(screen.capsuleText(), QStringLiteral("Error"));
    EXPECT_EQ(screen.dotColor(), Theme::orange());
    EXPECT_EQ(screen.buttons(), (QStringList{QStringLiteral("retry"), QStringLiteral("openLogs")}));
}

TEST_F(LauncherRules, FractionsAreFiniteAndClamped)
{
    const double inf = std::numeric_limits<double>::infinity();
    // Infinity gives 0, not 1: a value that is not finite counts as no progress, while a finite
    // one that is too large, such as 1e300, counts as full. Values inside the range must come back
    // exactly, without rounding.
    const struct {
        double in;
        double out;
    } cases[] = {
        {std::nan(""), 0}, {inf, 0}, {-inf, 0}, {-0.5, 0}, {-0.0, 0}, {0, 0},
        {0.425, 0.425},    {0.999, 0.999},       {1, 1},      {1.5, 1},  {1e300, 1},
    };
    for (const auto& c : cases) {
        const double f = fraction(c.in);
        EXPECT_TRUE(std::isfinite(f)) << c.in;
        EXPECT_EQ(f, c.out) << c.in;
    }

    // The model's bars: the installation's progress and the client's, which
    // stays undefined while it is unknown.
    LauncherScreen screen;
    Engine& engine = Engine::shared();
    engine.setProgress(std::nan(""));
    EXPECT_EQ(screen.installFraction(), 0);
    engine.setProgress(2);
    EXPECT_EQ(screen.installFraction(), 1);
    // An invalid QVariant means that the client's progress is unknown, which is not the same as 0.
    // The installation's bar has no such state, so NaN gives it a plain 0.
    EXPECT_FALSE(screen.clientFraction().isValid());
    engine.setClientProgress(-0.5);
    EXPECT_EQ(screen.clientFraction(), QVariant(0.0));
    engine.setClientProgress(7);
    EXPECT_EQ(screen.clientFraction(), QVariant(1.0));
    // The value before was 7, shown as 1.0, so an invalid result proves that a non-finite value
    // clears the old one instead of being ignored.
    engine.setClientProgress(-inf);   // the engine keeps no non-finite value
    EXPECT_FALSE(screen.clientFraction().isValid());
    // A known value first, so that the nullopt below has something to clear.
    engine.setClientProgress(0.25);
    EXPECT_EQ(screen.clientFraction(), QVariant(0.25));
    engine.setClientProgress(std::nullopt);
    EXPECT_FALSE(screen.clientFraction().isValid());
}

TEST_F(LauncherRules, TheSiteLanguageIsTheDisplayLanguageWhereTheSiteHasIt)
{
    const QUrl root(QStringLiteral("https://corvelle.example/"));
    const QStringList site{QStringLiteral("de"), QStringLiteral("fr"), QStringLiteral("pt")};
    // The part before "-" or "_" is compared without regard to case, and the site's own spelling
    // goes into the address: "de_CH" becomes "de", which the site has, so "de/" is added to the
    // root. With no match the root itself is the answer, so every row expects an address.
    const struct {
        QStringList languages;
        const char* preferred;
        const char* address;
    } cases[] = {
        {site, "en", "https://corvelle.example/"},
        {site, "en-GB", "https://corvelle.example/"},
        {site, "de", "https://corvelle.example/de/"},
        {site, "de-AT", "https://corvelle.example/de/"},
        {site, "de_CH", "https://corvelle.example/de/"},
        {site, "pt-BR", "https://corvelle.example/pt/"},
        {site, "FR", "https://corvelle.example/fr/"},
        {site, "it", "https://corvelle.example/"},
        {site, "deu", "https://corvelle.example/"},   // a prefix only where the region begins
        {site, "", "https://corvelle.example/"},
        {{}, "de", "https://corvelle.example/"},
    };
    for (const auto& c : cases) {
        const std::optional<QUrl> url = siteAddress(root, c.languages, QLatin1String(c.preferred));
        ASSERT_TRUE(url.has_value()) << c.preferred;
        EXPECT_EQ(url->toString(), QLatin1String(c.address)) << c.preferred;
    }
}

TEST_F(LauncherRules, TheSiteComesFromTheBundleAndAnEmptyOrBadAddressGivesNoLink)
{
    const struct {
        QByteArray url;
        QByteArray languages;
        const char* root;   // none: no link
        QStringList codes;
    } cases[] = {
        {QByteArray(), QByteArray(), nullptr, {}},
        {"", "de", nullptr, {}},
        {"   ", "", nullptr, {}},
        {"ftp://corvelle.example/", "", nullptr, {}},
        {"javascript:alert(1)", "", nullptr, {}},
        {"https://", "", nullptr, {}},
        {"not an address", "", nullptr, {}},
        {"https://corvelle.example/", QByteArray(), "https://corvelle.example/", {}},
        {"https://corvelle.example", "de, fr", "https://corvelle.example/", {"de", "fr"}},
        {"https://corvelle.example/mtgo/", "de,fr pt", "https://corvelle.example/mtgo/", {"de", "fr", "pt"}},
    };
    for (const auto& c : cases) {
        // Written before site() and the screen are used, so both see this row's settings.
        writeSite(c.url, c.languages);
        const std::optional<Site> s = site();
        LauncherScreen screen;
        if (!c.root) {
            EXPECT_FALSE(s.has_value()) << c.url.constData();
            EXPECT_EQ(screen.siteTitle(), QString()) << c.url.constData();
            // Called only in the rows without a link, where it must report that nothing was
            // opened.
            EXPECT_FALSE(screen.openSite()) << c.url.constData();
            continue;
        }
        ASSERT_TRUE(s.has_value()) << c.url.constData();
        EXPECT_EQ(s->root.toString(), QLatin1String(c.root));
        EXPECT_EQ(s->languages, c.codes);
        // The title is the host alone; the /mtgo/ path of the last row does not show in it.
        EXPECT_EQ(screen.siteTitle(), QStringLiteral("corvelle.example"));
    }
}

TEST_F(LauncherRules, TheSideButtonShowsOnlyWhereRemotePlayCanRun)
{
    // The first row is the only one that shows the button. The next four each change one input
    // from it, so each condition is proved to hide the button by itself; the last changes all
    // four.
    const struct {
        bool marketing, system, sandbox;
        WineEngine engine;
        bool shown;
    } cases[] = {
        {false, true, true, WineEngine::arm64, true},
        {true, true, true, WineEngine::arm64, false},
        {false, false, true, WineEngine::arm64, false},
        {false, true, false, WineEngine::arm64, false},
        {false, true, true, WineEngine::rosetta, false},
        {true, false, false, WineEngine::rosetta, false},
    };
    for (const auto& c : cases) {
        SideInputs in;
        in.marketing = c.marketing;
        in.systemSupported = c.system;
        in.sandboxAvailable = c.sandbox;
        in.engine = c.engine;
        EXPECT_EQ(sideButtonShown(in), c.shown) << c.marketing << c.system << c.sandbox << int(c.engine);
    }
}

TEST_F(LauncherRules, TheTrackAndTooltipFollowTheSwitchAndTheScreenAccess)
{
    const char* safety = "For safety, the game starts with a few limits that don't affect gameplay.";
    const char* access = "Remote Play shows the MTGO window on your device. For that, allow Corvelle to record the "
                         "screen in System Settings, then open Corvelle again.";
    const struct {
        bool on, needsAccess;
        Track track;
        QColor colour;
        const char* tooltip;
    } cases[] = {
        {false, false, Track::off, QColor::fromRgbF(0, 0, 0, 0.45f), safety},
        // While the switch is off the permission state is not read.
        {false, true, Track::off, QColor::fromRgbF(0, 0, 0, 0.45f), safety},
        {true, false, Track::on, QColor::fromRgbF(0.2f, 0.78f, 0.35f), safety},
        {true, true, Track::access, QColor::fromRgbF(0.62f, 0.62f, 0.62f), access},
    };
    for (const auto& c : cases) {
        const Track t = track(c.on, c.needsAccess);
        EXPECT_EQ(t, c.track) << c.on << c.needsAccess;
        // QColor compares 16-bit channels, so the colours must be built from the same fractions. A
        // green of 0.78 is stored as 51117, but the nearest 8-bit value, 199, becomes 51143 and
        // would not be equal.
        EXPECT_EQ(trackColor(t), c.colour) << c.on << c.needsAccess;
        EXPECT_STREQ(tooltipKey(t), c.tooltip);
    }
    EXPECT_EQ(trackName(Track::access), QStringLiteral("access"));
    EXPECT_EQ(trackName(Track::on), QStringLiteral("on"));
    EXPECT_EQ(trackName(Track::off), QStringLiteral("off"));
}

TEST_F(LauncherRules, OutsideTextIsCutBeforeItIsLaidOut)
{
    // Short text comes back untouched: cut() neither strips nor escapes markup.
    EXPECT_EQ(LauncherScreen::cut(QStringLiteral("<b>x</b> &amp;")), QStringLiteral("<b>x</b> &amp;"));
    const QString huge(1 << 20, QLatin1Char('w'));
    EXPECT_EQ(LauncherScreen::cut(huge), huge.left(LauncherScreen::kTextLength));
    // A cut never splits what a person sees as one character.
    QString flags;
    // Ten flags more than the limit, so that there is something to cut.
    for (int i = 0; i < LauncherScreen::kTextLength + 10; ++i)
        flags += QStringLiteral("🇩🇪");
    // The limit counts visible characters, not QChars. A flag is two code points of two UTF-16
    // units each, so kTextLength flags take four times as many units.
    EXPECT_EQ(LauncherScreen::cut(flags).size(), 4 * LauncherScreen::kTextLength);

    LauncherScreen screen;
    // Each line is cut on its own, to a limit of its own, and repeated lines are kept in their
    // places.
    Engine::shared().setLogTail({QStringLiteral("same"), huge, QStringLiteral("same")});
    const QStringList lines = screen.logLines();
    ASSERT_EQ(lines.size(), 3);
    EXPECT_EQ(lines[0], QStringLiteral("same"));
    EXPECT_EQ(lines[1].size(), LauncherScreen::kLogLineLength);
    EXPECT_EQ(lines[2], QStringLiteral("same"));
}

TEST_F(LauncherRules, TheBuiltBundleCarriesTheSiteSettings)
{
    // Reads the real bundle, not the fixture's test one. Only the presence of the keys is checked,
    // so a build with empty values passes too.
    const std::optional<QHash<QString, QString>> info =
        Brand::readInfoStrings(kit::bundleDir() + QStringLiteral("/Contents/Info.plist"));
    ASSERT_TRUE(info.has_value());
    EXPECT_TRUE(info->contains(QStringLiteral("MTGOSiteURL")));
    EXPECT_TRUE(info->contains(QStringLiteral("MTGOSiteLanguages")));
}
