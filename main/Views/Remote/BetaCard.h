#pragma once
// The Remote Play card's model. The card (BetaCard.qml) keeps nothing: on
// every change of the settings, the engine's phase, the protected-mode flag
// or the helper control's published state it reads its state (one of ten),
// the side of its QR code, its texts, its setup steps and which of its
// controls show from here, and every click calls one operation here.
//
// choose() and look() are pure: the same inputs always give the same card,
// so the tests read them as tables. The shared object gathers the inputs
// from the shared models and keeps the last look until an input changes.

#include <QColor>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantList>

#include <optional>
#include <vector>

class Engine;
class RemoteHelper;
class Settings;

class BetaCard : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString state READ stateText NOTIFY changed)
    Q_PROPERTY(int qrSide READ qrSide NOTIFY changed)
    Q_PROPERTY(QString qrText READ qrText NOTIFY changed)
    Q_PROPERTY(QColor dotColor READ dotColor NOTIFY changed)
    Q_PROPERTY(QString title READ title NOTIFY changed)
    Q_PROPERTY(QString callout READ callout NOTIFY changed)
    Q_PROPERTY(bool calloutIsNote READ calloutIsNote NOTIFY changed)
    Q_PROPERTY(QVariantList steps READ steps NOTIFY changed)
    Q_PROPERTY(QString pageLink READ pageLink NOTIFY changed)
    Q_PROPERTY(bool headerSwitch READ headerSwitch NOTIFY changed)
    Q_PROPERTY(bool switchOn READ switchOn NOTIFY changed)
    Q_PROPERTY(bool restartLink READ restartLink NOTIFY changed)
    Q_PROPERTY(bool accessButtons READ accessButtons NOTIFY changed)
    Q_PROPERTY(bool modeList READ modeList NOTIFY changed)
    Q_PROPERTY(bool gameModeSelected READ gameModeSelected NOTIFY changed)
    Q_PROPERTY(bool alwaysModeSelected READ alwaysModeSelected NOTIFY changed)
    Q_PROPERTY(bool sleepNote READ sleepNote NOTIFY changed)
    Q_PROPERTY(bool batteryNote READ batteryNote NOTIFY changed)
    Q_PROPERTY(bool restartWithRemote READ restartWithRemote NOTIFY changed)
    Q_PROPERTY(bool keepOnQuestion READ keepOnQuestion NOTIFY changed)
    Q_PROPERTY(bool caption READ caption NOTIFY changed)
    Q_PROPERTY(bool reportLink READ reportLink NOTIFY changed)
    Q_PROPERTY(QColor linkColor READ linkColor CONSTANT)
public:
    enum class State { oldSystem, off, offThisGame, needsAccess, needsRestart, problem, starting, setUp, ready, connected };
    Q_ENUM(State)
    enum class Dot { grey, orange, accent, green };

    // Everything the card's state and look depend on.
    struct Inputs {
        bool systemSupported = true;      // macOS 14.2 or later
        bool switchOn = false;            // Settings.protectedMode
        bool gameRunning = false;         // Engine.phase is running
        bool sandboxActive = false;       // the running game is protected
        bool needsScreenAccess = false;
        bool helperRunning = false;
        bool ipadConnected = false;
        bool approved = false;
        std::optional<QString> pairNumber;
        std::optional<QString> note;
        bool approvedBefore = false;      // the "remoteApproved" user setting
        bool keepRemoteOn = false;
        bool remoteModeChosen = false;
        bool remoteOffWithGame = false;
        bool askedKeepRemoteOn = false;
        bool onBattery = false;
        QString accountEmail;
        QString host;                     // the Remote Play page's host
        bool helperIncluded = true;       // this build holds the helper
    };

    struct Choice {
        State state = State::off;
        int qrSide = 0;                   // 0: no QR code
        bool operator==(const Choice&) const = default;
    };

    struct Step {
        int number = 0;
        QString text;                     // styled text from withLink()
        bool done = false;
        bool strong = false;
        bool operator==(const Step&) const = default;
    };

    // What the card shows.
    struct Look {
        Choice choice;
        QString qrText;                   // "https://" + host; empty: no code
        Dot dot = Dot::grey;
        QString title;
        QString callout;                  // empty: none
        bool calloutIsNote = false;       // the helper's note, in orange
        std::vector<Step> steps;
        QString pageLink;                 // styled text; empty: none
        bool headerSwitch = false;
        bool restartLink = false;         // "Restart MTGO" in the status row
        bool accessButtons = false;
        bool modeList = false;
        bool gameModeSelected = false;
        bool alwaysModeSelected = false;
        bool sleepNote = false;
        bool batteryNote = false;
        bool restartWithRemote = false;
        bool keepOnQuestion = false;
        bool caption = false;
        bool reportLink = false;
        bool operator==(const Look&) const = default;
    };

    // The state and the QR side: the first rule that holds.
    static Choice choose(const Inputs& in);
    // The whole card for these inputs (texts through L).
    static Look look(const Inputs& in);
    // The text as styled text (its fragments escaped) with the first
    // occurrence of the host a link to "https://" + host, in the link
    // colour and underlined. Without a host (an empty one too) the text
    // comes back escaped and without a link.
    static QString withLink(const QString& text, const QString& host);
    static QString withLink(const QString& text) { return withLink(text, host()); }
    // The Remote Play page's host, a build setting ("MTGORemoteHost").
    static QString host();
    // The link colour: sRGB (0.35, 0.62, 1.0).
    static QColor linkColor() { return QColor::fromRgbF(0.35f, 0.62f, 1.0f); }
    static QString stateName(State s);
    static QColor color(Dot d);
    // Outside texts longer than this many characters are cut at the end.
    static constexpr int kMaxEmail = 120;
    static constexpr int kMaxPair = 24;
    static constexpr int kMaxNote = 2000;

    static BetaCard& shared();
    static void resetForTests();

    // The inputs as the shared models give them now.
    static Inputs currentInputs();
    // The look for the current inputs (made again only after a change).
    const Look& current();
    // Forgets the look so the next read makes it anew (a new language).
    Q_INVOKABLE void invalidate();

    QString stateText() { return stateName(current().choice.state); }
    int qrSide() { return current().choice.qrSide; }
    QString qrText() { return current().qrText; }
    QColor dotColor() { return color(current().dot); }
    QString title() { return current().title; }
    QString callout() { return current().callout; }
    bool calloutIsNote() { return current().calloutIsNote; }
    QVariantList steps();
    QString pageLink() { return current().pageLink; }
    bool headerSwitch() { return current().headerSwitch; }
    bool switchOn();
    bool restartLink() { return current().restartLink; }
    bool accessButtons() { return current().accessButtons; }
    bool modeList() { return current().modeList; }
    bool gameModeSelected() { return current().gameModeSelected; }
    bool alwaysModeSelected() { return current().alwaysModeSelected; }
    bool sleepNote() { return current().sleepNote; }
    bool batteryNote() { return current().batteryNote; }
    bool restartWithRemote() { return current().restartWithRemote; }
    bool keepOnQuestion() { return current().keepOnQuestion; }
    bool caption() { return current().caption; }
    bool reportLink() { return current().reportLink; }

    // The card's controls, one operation each.
    Q_INVOKABLE void setSwitch(bool on);           // the header switch
    Q_INVOKABLE void restartGame();                // "Restart MTGO"
    Q_INVOKABLE void openSystemSettings();         // "Open System Settings"
    Q_INVOKABLE void turnOff();                    // "Turn off"
    Q_INVOKABLE void restartWithRemotePlay();      // "Restart the game with Remote Play"
    Q_INVOKABLE void keepItOn();                   // "Keep it on"
    Q_INVOKABLE void noThanks();                   // "No, thanks"
    Q_INVOKABLE void chooseMode(bool always);      // a mode row
    Q_INVOKABLE void reportProblem();              // "Report a problem"
    // Opens a link of the card's texts (the Remote Play page).
    Q_INVOKABLE bool openLink(const QString& url);

Q_SIGNALS:
    void changed();

private:
    BetaCard() = default;
    void wire();
    void inputChanged();
    // Starts the helper after the click has returned.
    void startHelperLater();

    std::optional<Look> m_look;
    QVariantList m_steps;
    QPointer<Settings> m_settings;
    QPointer<Engine> m_engine;
    QPointer<RemoteHelper> m_helper;
    bool m_sandboxWired = false;
};
