/*
 * Turns the engine's phase, the settings and the bundle's values into what the launcher window
 * shows. The free functions hold the rules, and kTable is the one source of each phase's capsule,
 * dot, screen and buttons. LauncherScreen and PlaySwitch keep no state of their own: they read the
 * models at each call, put the values through the rules and pass on the models' signals so that
 * bindings read again. Control flows back through retry(), openSite() and click(), which act on
 * the engine, the system or the Remote Play helper.
 */
#include "Views/Launcher/LauncherScreen.h"

#include "Brand.h"
#include "Engine/Engine.h"
#include "Localisation.h"
#include "Paths.h"
#include "RemoteBeta/RemoteHelper.h"
#include "Render/Previews.h"
#include "Text.h"
#include "Views/Launcher/AppIconImage.h"
#include "Views/Style/Theme.h"
#include "Views/ViewModels.h"
#include "platform/Workspace.h"

#include <QFileInfo>
#include <QRegularExpression>

#include <cmath>

namespace LauncherScreens {

namespace {
using B = Button;
// The screen name also makes the QML file's name in screenView(), so a name changed here needs its
// file renamed. The first row is what look() falls back to; it has no buttons, so an unlisted
// phase offers no action. The order of a row's buttons is the order the views receive.
const PhaseLook kTable[] = {
    {Phase::Kind::checking, "Checking…", Dot::accent, "checking", {}},
    {Phase::Kind::needsRosetta, "Rosetta 2 required", Dot::orange, "needsRosetta", {B::installRosetta}},
    {Phase::Kind::needsInstall, "Not installed", Dot::accent, "needsInstall", {B::install}},
    {Phase::Kind::installing, "Installing…", Dot::accent, "installing", {B::details}},
    {Phase::Kind::ready, "Ready to play", Dot::green, "ready", {B::play}},
    {Phase::Kind::launching, "Starting…", Dot::accent, "launching", {}},
    {Phase::Kind::running, "MTGO is running", Dot::green, "running", {B::showGame, B::quitGame}},
    {Phase::Kind::failed, "Error", Dot::orange, "failed", {B::retry, B::openLogs}},
};
} // namespace

std::span<const PhaseLook> table()
{
    return kTable;
}

// The reference points into the static table, so it stays valid for the whole run.
const PhaseLook& look(Phase::Kind kind)
{
    for (const PhaseLook& l : kTable)
        if (l.kind == kind)
            return l;
    return kTable[0];
}

QString buttonName(Button button)
{
    switch (button) {
    case Button::installRosetta: return QStringLiteral("installRosetta");
    case Button::install: return QStringLiteral("install");
    case Button::details: return QStringLiteral("details");
    case Button::play: return QStringLiteral("play");
    case Button::showGame: return QStringLiteral("showGame");
    case Button::quitGame: return QStringLiteral("quitGame");
    case Button::retry: return QStringLiteral("retry");
    case Button::openLogs: return QStringLiteral("openLogs");
    }
    // Reached only by a value outside the enum. The switch has no default, so a compiler that
    // checks enums can point out an action added without a name.
    return {};
}

QColor dotColor(Dot dot)
{
    switch (dot) {
    case Dot::accent: return Theme::accent();
    case Dot::orange: return Theme::orange();
    // A fixed green, separate from Theme::green(), which the side button's track uses.
    case Dot::green: return QColor::fromRgbF(0.30f, 0.85f, 0.45f);
    }
    return Theme::accent();
}

double fraction(double value)
{
    // The finite test is needed for NaN, which fails both comparisons and would pass through
    // unchanged. It also makes +∞ give 0 rather than 1; 1.2 gives 1 and -0.1 gives 0.
    if (!std::isfinite(value) || value <= 0)
        return 0;
    return value >= 1 ? 1 : value;
}

std::optional<Site> site()
{
    const QString address = Brand::infoString(QStringLiteral("MTGOSiteURL")).trimmed();
    if (address.isEmpty())
        return std::nullopt;
    // Strict parsing refuses a malformed address instead of repairing it. QUrl lower-cases the
    // scheme, so one written in capitals passes the test below.
    QUrl root(address, QUrl::StrictMode);
    if (!root.isValid() || (root.scheme() != QLatin1String("https") && root.scheme() != QLatin1String("http")) ||
        root.host().isEmpty())
        return std::nullopt;
    // The root of the site: its path ends in "/".
    if (!root.path().endsWith(QLatin1Char('/')))
        root.setPath(root.path() + QLatin1Char('/'));
    Site s;
    s.root = root;
    // A run of commas and blanks counts as one separator, so "de, fr" gives "de" and "fr"; empty
    // parts at either end are dropped.
    static const QRegularExpression separators(QStringLiteral("[,\\s]+"));
    for (const QString& code : Brand::infoString(QStringLiteral("MTGOSiteLanguages")).split(separators, Qt::SkipEmptyParts))
        s.languages << code;
    return s;
}

// The site's order decides, not the closest match: with "pt" listed before "pt-BR", a display
// language of "pt-BR" gets "pt". The code is returned in the site's own spelling, since it becomes
// part of the address.
QString siteLanguage(const QStringList& siteLanguages, const QString& preferred)
{
    const QString wanted = preferred.trimmed();
    for (const QString& code : siteLanguages) {
        // An empty code would equal an empty display language and be returned as the answer.
        if (code.isEmpty())
            continue;
        if (wanted.compare(code, Qt::CaseInsensitive) == 0)
            return code;
        // The size test comes first so that at(code.size()) is in range. The separator test keeps
        // "fi" from matching "fil", while "de" still matches "de-AT" and "de_AT".
        if (wanted.size() > code.size() && wanted.startsWith(code, Qt::CaseInsensitive) &&
            (wanted.at(code.size()) == QLatin1Char('-') || wanted.at(code.size()) == QLatin1Char('_')))
            return code;
    }
    return QStringLiteral("en");
}

std::optional<QUrl> siteAddress(const QUrl& root, const QStringList& siteLanguages, const QString& preferred)
{
    const QString code = siteLanguage(siteLanguages, preferred);
    QString text = root.toString(QUrl::FullyEncoded);
    if (code != QLatin1String("en"))
        text += code + QLatin1Char('/');
    // The code comes from the bundle's values and may hold anything, so the finished address is
    // checked again.
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty())
        return std::nullopt;
    return url;
}

// All four conditions must hold, so the Rosetta engine hides the button even where the sandbox is
// available. The defaults of SideInputs answer false.
bool sideButtonShown(const SideInputs& in)
{
    return !in.marketing && in.systemSupported && in.sandboxAvailable && in.engine == WineEngine::arm64;
}

// Missing access counts only while the switch is on: (false, true) gives off, not access.
Track track(bool on, bool needsScreenAccess)
{
    if (on && needsScreenAccess)
        return Track::access;
    return on ? Track::on : Track::off;
}

QString trackName(Track track)
{
    switch (track) {
    case Track::access: return QStringLiteral("access");
    case Track::on: return QStringLiteral("on");
    case Track::off: return QStringLiteral("off");
    }
    return {};
}

QColor trackColor(Track track)
{
    switch (track) {
    case Track::access: return QColor::fromRgbF(0.62f, 0.62f, 0.62f);
    case Track::on: return Theme::green();
    case Track::off: return QColor::fromRgbF(0, 0, 0, 0.45f);
    }
    return Qt::transparent;
}

// On and off share one text. The string is the key that tooltip() hands to L, so a change of
// wording here has to be made in the translations' keys as well.
const char* tooltipKey(Track track)
{
    if (track == Track::access)
        return "Remote Play shows the MTGO window on your device. For that, allow Corvelle to record the screen in "
               "System Settings, then open Corvelle again.";
    return "For safety, the game starts with a few limits that don't affect gameplay.";
}

QUrl screenView(Phase::Kind kind)
{
    QString name = QString::fromLatin1(look(kind).screen);
    // No screen name in the table is empty, so there is a first letter to raise. Resource paths
    // are case-sensitive, and the files begin with a capital.
    name[0] = name[0].toUpper();
    return QUrl(QStringLiteral("qrc:/Corvelle/Views/Launcher/Screens/%1Screen.qml").arg(name));
}

namespace {

// A font of the window: the system font or the symbols' at a pixel size and
// weight.
struct WindowFont {
    // Chooses the symbols' family instead of the system font.
    bool symbols;
    int pixelSize;
    // On QFont's scale, where 400 is QFont::Normal.
    int weight;
};

// Shown in every phase, so fonts() puts these before the screen's own. Sizes and weights must
// match what the views ask for, or the font made ahead is not the one used.
constexpr WindowFont kHeaderAndFooter[] = {
    {false, 28, 700},   // the product's name
    {false, 12, 400},   // the tagline
    {false, 10, 600},   // the phase capsule
    {true, 21, 400},    // the settings gear
    {false, 10, 400},   // the site link and the affiliation line
};

// What each screen adds, as it first shows (the table test makes each
// window and compares).
QList<WindowFont> screenFonts(Phase::Kind kind)
{
    // These lists leave out what kHeaderAndFooter already has, so no font is made twice; the
    // checking screen adds nothing to it.
    switch (kind) {
    case Phase::Kind::checking:
        return {};
    case Phase::Kind::needsRosetta:
        return {{false, 13, 400}, {false, 17, 600}, {true, 19, 400}};
    case Phase::Kind::needsInstall:
        return {{false, 13, 400}, {false, 17, 600}, {true, 14, 400}, {true, 19, 400}};
    case Phase::Kind::installing:
        return {{false, 10, 700}, {false, 13, 700}, {true, 16, 400}, {true, 26, 600}};
    case Phase::Kind::ready:
        return {{false, 10, 700}, {false, 12, 600}, {false, 13, 400}, {false, 13, 600}, {false, 13, 700},
                {false, 19, 600}, {true, 10, 400},  {true, 13, 400},  {true, 14, 400},  {true, 15, 400},
                {true, 16, 400},  {true, 17, 400},  {true, 18, 400}};
    case Phase::Kind::launching:
        return {{false, 13, 700}, {true, 14, 400}};
    case Phase::Kind::running:
        return {{false, 10, 700}, {false, 12, 600}, {false, 13, 400}, {false, 13, 600}, {false, 13, 700},
                {false, 17, 600}, {true, 14, 400},  {true, 15, 400},  {true, 16, 400},  {true, 17, 400},
                {true, 18, 400},  {true, 19, 400}};
    case Phase::Kind::failed:
        return {{false, 17, 600}, {true, 14, 400}, {true, 19, 400}};
    }
    return {};
}

QFont windowFont(const WindowFont& f)
{
    if (!f.symbols)
        return Theme::systemFont(f.pixelSize, f.weight);
    // As a symbol sets it: the family and the pixel size, the weight only
    // where it asks for one.
    QFont symbols(Theme::symbolFamily());
    symbols.setPixelSize(f.pixelSize);
    // Symbols at 400 keep the font's default with no weight set. In the lists above only the
    // 26-pixel symbol of the installing screen, at 600, takes this branch.
    if (f.weight != QFont::Normal)
        symbols.setWeight(static_cast<QFont::Weight>(f.weight));
    return symbols;
}

} // namespace

QList<QFont> fonts(Phase::Kind kind)
{
    QList<QFont> out;
    for (const WindowFont& f : kHeaderAndFooter)
        out << windowFont(f);
    for (const WindowFont& f : screenFonts(kind))
        out << windowFont(f);
    return out;
}

} // namespace LauncherScreens

using namespace LauncherScreens;

// ---- LauncherScreen ---------------------------------------------------------

LauncherScreen::LauncherScreen(QObject* parent) : QObject(parent)
{
    Engine& engine = Engine::shared();
    connect(&engine, &Engine::phaseChanged, this, &LauncherScreen::phaseChanged);
    connect(&engine, &Engine::progressChanged, this, &LauncherScreen::progressChanged);
    // Both kinds of progress share one signal, so a change in either makes both fractions read
    // again.
    connect(&engine, &Engine::clientProgressChanged, this, &LauncherScreen::progressChanged);
    connect(&engine, &Engine::logTailChanged, this, &LauncherScreen::logLinesChanged);
}

QString LauncherScreen::screen() const
{
    return QString::fromLatin1(look(Engine::shared().phase().kind()).screen);
}

QUrl LauncherScreen::screenView() const
{
    return LauncherScreens::screenView(Engine::shared().phase().kind());
}

QString LauncherScreen::capsuleText() const
{
    // Read as UTF-8 because texts such as "Checking…" hold an ellipsis, which Latin-1 would
    // garble.
    return L(QString::fromUtf8(look(Engine::shared().phase().kind()).capsule));
}

QColor LauncherScreen::dotColor() const
{
    return LauncherScreens::dotColor(look(Engine::shared().phase().kind()).dot);
}

QStringList LauncherScreen::buttons() const
{
    QStringList names;
    for (Button b : look(Engine::shared().phase().kind()).buttons)
        names << buttonName(b);
    return names;
}

double LauncherScreen::installFraction() const
{
    return fraction(Engine::shared().progress());
}

QVariant LauncherScreen::clientFraction() const
{
    const std::optional<double> p = Engine::shared().clientProgress();
    // QML reads an invalid QVariant as undefined, while a known progress of 0 stays a number, so
    // the view can tell "unknown" from "not begun".
    return p ? QVariant(fraction(*p)) : QVariant();
}

QString LauncherScreen::siteTitle() const
{
    const std::optional<Site> s = site();
    return s ? s->root.host() : QString();
}

QStringList LauncherScreen::logLines() const
{
    // A copy of the engine's lines, so cutting them here leaves the engine's own log whole.
    QStringList lines = Engine::shared().logTail();
    for (QString& line : lines)
        if (line.size() > kLogLineLength)
            line = text::firstCharacters(line.left(kLogLineLength * 8), kLogLineLength);
    return lines;
}

QUrl LauncherScreen::iconSource() const
{
    return QFileInfo::exists(Brand::iconFile()) ? AppIconImage::address() : QUrl();
}

// size() counts UTF-16 units, and 2000 units cannot hold more than 2000 characters, so a text
// within the limit comes back as it is. A longer one is first reduced to 16,000 units, leaving
// room for characters made of several units, and only then counted. logLines() works the same way
// with 400 and 3200.
QString LauncherScreen::cut(const QString& text)
{
    // Only the start is looked at: a huge text is not scanned whole.
    return text.size() > kTextLength ? text::firstCharacters(text.left(kTextLength * 8), kTextLength) : text;
}

void LauncherScreen::retry()
{
    Engine& engine = Engine::shared();
    engine.refresh();
    // The phase is read again after refresh(), since before it the screen with "Retry" stands at
    // failed and the test could not succeed. This relies on refresh() having settled the phase
    // when it returns; if it leads to another phase, such as ready, nothing is installed.
    if (engine.phase().is(Phase::Kind::needsInstall))
        engine.install();
}

bool LauncherScreen::openSite()
{
    const std::optional<Site> s = site();
    if (!s)
        return false;
    // Worked out at each click, so the link follows the display language of the moment.
    const std::optional<QUrl> url = siteAddress(s->root, s->languages, Localisation::language());
    if (!url)
        return false;
    return platform::openURL(*url);
}

// ---- PlaySwitch ---------------------------------------------------------------

PlaySwitch::PlaySwitch(QObject* parent) : QObject(parent)
{
    // Every value that shown(), on() and needsAccess() read needs a connection here, because all
    // properties share the one changed signal. A new condition without its connection would leave
    // the button as it was until something else changed.
    connect(&Settings::shared(), &Settings::protectedModeChanged, this, &PlaySwitch::changed);
    connect(&Settings::shared(), &Settings::enginePreferenceChanged, this, &PlaySwitch::changed);
    connect(&RemoteHelper::shared(), &RemoteHelper::changed, this, &PlaySwitch::changed);
    connect(&SandboxBridge::shared(), &SandboxBridge::availableChanged, this, &PlaySwitch::changed);
    connect(&PreviewsBridge::shared(), &PreviewsBridge::marketingChanged, this, &PlaySwitch::changed);
}

bool PlaySwitch::shown() const
{
    // Gathered afresh at each read, with the decision left to sideButtonShown(), which a test can
    // call without the models.
    SideInputs in;
    in.marketing = Previews::marketing;
    in.systemSupported = RemoteHelper::systemSupported();
    in.sandboxAvailable = SandboxBridge::shared().available();
    in.engine = Paths::engine();
    return sideButtonShown(in);
}

bool PlaySwitch::on() const
{
    return Settings::shared().protectedMode();
}

bool PlaySwitch::needsAccess() const
{
    // While the switch is off the permission state is not read.
    return on() && RemoteHelper::shared().needsScreenAccess();
}

QString PlaySwitch::track() const
{
    // Qualified because inside the class the bare name finds the member function, not the rule.
    return trackName(LauncherScreens::track(on(), needsAccess()));
}

QColor PlaySwitch::trackColor() const
{
    return LauncherScreens::trackColor(LauncherScreens::track(on(), needsAccess()));
}

QString PlaySwitch::tooltip() const
{
    return L(QString::fromUtf8(tooltipKey(LauncherScreens::track(on(), needsAccess()))));
}

void PlaySwitch::click()
{
    // Tested before anything is written: a click while access is missing opens the permission flow
    // and cannot turn the switch off.
    if (needsAccess()) {
        RemoteHelper::shared().showScreenAccess();
        return;
    }
    // Remembered first, because on() reads the setting and would give the new value after the next
    // line.
    const bool wasOn = on();
    // The setting is written before the helper is called, so whatever the helper reads from it is
    // already the new state. From off, it becomes true and then startByPlayer() runs; from on, it
    // becomes false and then stop() runs.
    Settings::shared().setProtectedMode(!wasOn);
    if (!wasOn)
        RemoteHelper::shared().startByPlayer();
    else
        RemoteHelper::shared().stop(QStringLiteral("player"));
}
