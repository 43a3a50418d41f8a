#pragma once
// The launcher window's rules, kept in C++ where a table test reaches them:
// the capsule, screen and buttons of every phase, the bars' fractions, the
// "Retry" action, the makers' site link, and the Play button's Remote Play
// side button (when it shows, its track, its tooltip, its click). The QML
// views only lay out what these say.

#include "Engine/Phase.h"
#include "Settings.h"

#include <QColor>
#include <QFont>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QVariant>

#include <optional>
#include <span>

namespace LauncherScreens {

enum class Dot { accent, orange, green };

// The actions a phase screen offers. Each is a button whose object name is
// its name followed by "Button" ("installRosettaButton").
enum class Button { installRosetta, install, details, play, showGame, quitGame, retry, openLogs };

struct PhaseLook {
    Phase::Kind kind;
    const char* capsule;   // the capsule's text in English, the lookup key
    Dot dot;
    const char* screen;    // the screen's name (the phase's log name)
    QList<Button> buttons;
};

// One entry per phase, in the order of Phase::Kind.
std::span<const PhaseLook> table();
const PhaseLook& look(Phase::Kind kind);
QString buttonName(Button button);
// Accent, the system orange, and the green of "ready" and "running" (sRGB
// 0.30, 0.85, 0.45).
QColor dotColor(Dot dot);

// A value a bar or a percentage can show: finite and within 0...1. NaN,
// infinities and negative values give 0; values above 1 give 1.
double fraction(double value);

// The makers' site: its root address (ending in "/") and the languages it
// has pages in, from the Info.plist keys "MTGOSiteURL" and
// "MTGOSiteLanguages" (codes separated by commas or blanks).
struct Site {
    QUrl root;
    QStringList languages;
};
// None when the address is empty or not an http(s) address with a host.
std::optional<Site> site();
// The site's code for a display language: the first of the site's codes
// that the language is or begins with (followed by "-" or "_"), so that a
// regional variant finds its language; "en" when none matches.
QString siteLanguage(const QStringList& siteLanguages, const QString& preferred);
// The root address, followed by the site language and "/" unless that is
// "en"; none when the result is not a valid address.
std::optional<QUrl> siteAddress(const QUrl& root, const QStringList& siteLanguages, const QString& preferred);

// The Play button's Remote Play side button.
struct SideInputs {
    bool marketing = false;
    bool systemSupported = false;   // macOS 14.2 or later
    bool sandboxAvailable = false;
    WineEngine engine = WineEngine::rosetta;
};
bool sideButtonShown(const SideInputs& in);
// The track: light grey while access is needed, green when on, dark when off.
enum class Track { access, on, off };
Track track(bool on, bool needsScreenAccess);
QString trackName(Track track);
QColor trackColor(Track track);
// The tooltip's English text (the lookup key).
const char* tooltipKey(Track track);

// The file of a phase's screen ("Screens/NeedsInstallScreen.qml" for
// "needsInstall"), loaded only for the phase of the moment.
QUrl screenView(Phase::Kind kind);

// The fonts the launcher window's texts and symbols are made with when it
// opens on a phase's screen: the header's and the footer's, and the
// screen's. Made ahead while the window's views load (a font's first use is
// its costly one); a font left out is made when its text is.
QList<QFont> fonts(Phase::Kind kind);

} // namespace LauncherScreens

// The launcher window's view of the rules, following the models. One per
// QML engine (the singleton "LauncherScreen").
class LauncherScreen : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString screen READ screen NOTIFY phaseChanged)
    Q_PROPERTY(QUrl screenView READ screenView NOTIFY phaseChanged)
    Q_PROPERTY(QString capsuleText READ capsuleText NOTIFY phaseChanged)
    Q_PROPERTY(QColor dotColor READ dotColor NOTIFY phaseChanged)
    Q_PROPERTY(QStringList buttons READ buttons NOTIFY phaseChanged)
    Q_PROPERTY(double installFraction READ installFraction NOTIFY progressChanged)
    // A fraction, or undefined while the client's progress is unknown.
    Q_PROPERTY(QVariant clientFraction READ clientFraction NOTIFY progressChanged)
    // The site link's title (the site's host name); empty: no link.
    Q_PROPERTY(QString siteTitle READ siteTitle CONSTANT)
    // The install log's lines, each cut to kLogLineLength characters.
    Q_PROPERTY(QStringList logLines READ logLines NOTIFY logLinesChanged)
    // The application's icon in the bundle's resources (through
    // AppIconImage); empty when the bundle has none.
    Q_PROPERTY(QUrl iconSource READ iconSource CONSTANT)
public:
    // Outside text is cut to this many characters before it is laid out:
    // far more than the window shows, few enough that a huge text never
    // holds up the window.
    static constexpr int kTextLength = 2000;
    static constexpr int kLogLineLength = 400;

    explicit LauncherScreen(QObject* parent = nullptr);

    QString screen() const;
    QUrl screenView() const;
    QString capsuleText() const;
    QColor dotColor() const;
    QStringList buttons() const;
    double installFraction() const;
    QVariant clientFraction() const;
    QString siteTitle() const;
    QStringList logLines() const;
    QUrl iconSource() const;

    // An outside text cut to kTextLength characters (as a person counts
    // them); the view marks the cut with its ellipsis.
    Q_INVOKABLE static QString cut(const QString& text);

    // Refreshes; when the phase is then needsInstall, installs.
    Q_INVOKABLE void retry();
    // Opens the site in the display language's pages; false when there is
    // no site or its address is not valid.
    Q_INVOKABLE bool openSite();

Q_SIGNALS:
    void phaseChanged();
    void progressChanged();
    void logLinesChanged();
};

// The Play button's side button, following the switch, the screen-access
// state and what decides whether it shows (the singleton "PlaySwitch").
class PlaySwitch : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool shown READ shown NOTIFY changed)
    Q_PROPERTY(bool on READ on NOTIFY changed)
    Q_PROPERTY(QString track READ track NOTIFY changed)
    Q_PROPERTY(QColor trackColor READ trackColor NOTIFY changed)
    Q_PROPERTY(QString tooltip READ tooltip NOTIFY changed)
public:
    explicit PlaySwitch(QObject* parent = nullptr);

    bool shown() const;
    bool on() const;
    bool needsAccess() const;
    QString track() const;
    QColor trackColor() const;
    QString tooltip() const;

    // While access is needed: the permission flow, the switch stays on.
    // Otherwise the switch flips: on starts the helper for the player (not
    // awaited), off stops it with "player".
    Q_INVOKABLE void click();

Q_SIGNALS:
    void changed();
};
