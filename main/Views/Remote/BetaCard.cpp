/*
 * Works out what the Remote Play card shows from the settings, engine, helper and sandbox, and
 * carries out its clicks. Reading the look goes through current(), which first follows the shared
 * models and then, if no look is kept, gathers the inputs and runs look(), which itself starts
 * from choose(). A signal from a followed model drops the kept look and emits changed(), so the
 * next read builds a new one. Clicks act on the shared objects, not on the kept look, so their
 * effect on the card comes back through those signals.
 */
#include "Views/Remote/BetaCard.h"

#include "Analytics.h"
#include "Brand.h"
#include "Engine/Engine.h"
#include "Localisation.h"
#include "Protected/Sandbox.h"
#include "RemoteBeta/RemoteHelper.h"
#include "RemoteBeta/StayAwake.h"
#include "Settings.h"
#include "Text.h"
#include "Updates/SupportSender.h"
#include "Views/Style/Theme.h"
#include "Views/ViewModels.h"

#include <QRegularExpression>

namespace {

// Made at the first shared() call and kept from then on; a test reset only drops its look, so
// pointers to the card stay valid.
BetaCard* g_card = nullptr;

const QString kEllipsis = QStringLiteral("\u2026");

// An outside text on one line, cut at the end when it is absurdly long.
QString outside(const QString& text, int max)
{
    // Breaks and tabs are replaced one for one, so a carriage return with a line feed becomes two
    // spaces.
    QString flat = text;
    for (QChar& c : flat) {
        if (c == QLatin1Char('\n') || c == QLatin1Char('\r') || c == QChar::LineSeparator ||
            c == QChar::ParagraphSeparator || c == QLatin1Char('\t'))
            c = QLatin1Char(' ');
    }
    // The ellipsis comes on top of the limit: an address of 130 plain letters becomes 120 letters
    // and the ellipsis.
    const QString cut = text::firstCharacters(flat, max);
    return cut.size() < flat.size() ? cut + kEllipsis : cut;
}

// Step 2 and 3 of the setup: sign in on the device, enter the number.
void addDeviceSteps(std::vector<BetaCard::Step>& steps, const BetaCard::Inputs& in, int first)
{
    // Without a page's host the sentences name none; an empty address
    // leaves the sentence without one.
    const QString email = outside(in.accountEmail, BetaCard::kMaxEmail);
    // Trimmed, so an address of nothing but spaces counts as none.
    const bool noEmail = in.accountEmail.trimmed().isEmpty();
    const bool noHost = in.host.isEmpty();
    QString signIn = !noHost ? L(QStringLiteral("On your device, open %@ and sign in with %@"), {in.host, email})
                     : !noEmail ? L(QStringLiteral("On your device, sign in with %@"), {email})
                                : L(QStringLiteral("Sign in on your device"));
    // The empty address leaves a gap where its placeholder stood: at the end of the English
    // sentence, but possibly in the middle of a translated one. Collapsing runs of spaces and
    // trimming the ends covers both.
    if (!noHost && noEmail)
        signIn = signIn.replace(QRegularExpression(QStringLiteral(" {2,}")), QStringLiteral(" ")).trimmed();
    steps.push_back({first, BetaCard::withLink(signIn, in.host), false, false});
    const bool paired = in.pairNumber.has_value();
    // Until the helper has a number the ellipsis holds its place, and the step is not marked
    // strong.
    const QString number = paired ? outside(*in.pairNumber, BetaCard::kMaxPair) : kEllipsis;
    const QString enter = noHost ? L(QStringLiteral("Enter this Mac's number on your device: %@"), {number})
                                 : L(QStringLiteral("Enter this Mac's number there: %@"), {number});
    steps.push_back({first + 1, BetaCard::withLink(enter, in.host), false, paired});
}

} // namespace

// The order of the tests is the rule: whatever makes the later facts pointless comes first, from
// the system and the helper down to the helper's own progress. The side is 132 in the states that
// list setup steps beside the code and 96 in starting and ready, which list none.
BetaCard::Choice BetaCard::choose(const Inputs& in)
{
    if (!in.systemSupported)
        return {State::oldSystem, 0};
    // A build without the helper says so and offers nothing more: no
    // restart for a Remote Play that cannot start.
    if (!in.helperIncluded)
        return {State::problem, 0};
    // With the switch off, only a running game without protection is offered a restart; a
    // protected game that is still running shows plain off.
    if (!in.switchOn)
        return {in.gameRunning && !in.sandboxActive ? State::offThisGame : State::off, 0};
    // Ahead of the access test, so a player who lacks both is told to restart first.
    if (in.gameRunning && !in.sandboxActive)
        return {State::needsRestart, 0};
    if (in.needsScreenAccess)
        return {State::needsAccess, 132};
    if (in.helperRunning) {
        if (in.ipadConnected)
            return {State::connected, 0};
        if (in.approved)
            return {State::ready, 96};
        if (in.pairNumber)
            return {State::setUp, 132};
        // Reached with no number and no approval yet. A player approved before sees starting
        // instead of the setup steps; a new one sees the steps with the ellipsis for the number.
        // Once a number exists, the test above shows setup to both.
        if (in.approvedBefore)
            return {State::starting, 96};
        return {State::setUp, 132};
    }
    // A note counts only while the helper is not running; a running helper's note does not change
    // the state.
    if (in.note)
        return {State::problem, 0};
    return {State::starting, 96};
}

BetaCard::Look BetaCard::look(const Inputs& in)
{
    Look l;
    l.choice = choose(in);
    const State s = l.choice.state;
    const bool neverApproved = !in.approvedBefore;
    // Without a host there is no page to point at: no code.
    if (l.choice.qrSide > 0 && !in.host.isEmpty())
        l.qrText = QStringLiteral("https://") + in.host;
    // Left out for a game started without Remote Play, since that state offers its own restart
    // control.
    l.headerSwitch = in.gameRunning && s != State::oldSystem && s != State::offThisGame;
    l.reportLink = s != State::oldSystem;
    l.caption = neverApproved && (s == State::needsAccess || s == State::needsRestart || s == State::problem ||
                                  s == State::starting || s == State::setUp || s == State::ready);
    const QString allow = L(QStringLiteral("Allow Corvelle to record the screen"));
    switch (s) {
    case State::oldSystem:
        l.dot = Dot::grey;
        l.title = L(QStringLiteral("Remote Play needs macOS 14.2 or later."));
        break;
    case State::off:
        l.dot = Dot::grey;
        l.title = in.remoteOffWithGame ? L(QStringLiteral("Turned off with the game")) : L(QStringLiteral("Remote Play is off"));
        // Asked once: either answer sets askedKeepRemoteOn, which keeps the question away from
        // then on.
        l.keepOnQuestion = in.remoteOffWithGame && !in.askedKeepRemoteOn && !in.keepRemoteOn;
        if (l.keepOnQuestion)
            l.callout = L(QStringLiteral("Keep Remote Play on, so you can start the game from your device when you're away "
                                         "from the Mac?"));
        else if (neverApproved)
            l.callout = L(QStringLiteral("Play MTGO on any tablet, from the couch or wherever you like."));
        break;
    case State::offThisGame:
        l.dot = Dot::grey;
        l.title = L(QStringLiteral("This game was started without Remote Play"));
        l.callout = L(QStringLiteral("To play from your device, restart the game with Remote Play. You'll log in to MTGO again."));
        l.restartWithRemote = true;
        break;
    case State::needsAccess:
        l.dot = Dot::orange;
        l.title = L(QStringLiteral("Screen recording access is needed"));
        l.accessButtons = true;
        l.steps.push_back({1, withLink(allow, in.host), false, false});
        // A player approved before needs only the first step, so the list ends there.
        if (neverApproved)
            addDeviceSteps(l.steps, in, 2);
        break;
    case State::needsRestart:
        l.dot = Dot::orange;
        l.title = L(QStringLiteral("MTGO needs a restart"));
        l.callout = L(QStringLiteral("Restart MTGO to turn on Remote Play. You'll log in to MTGO again."));
        l.restartLink = true;
        if (neverApproved) {
            l.steps.push_back({1, withLink(L(QStringLiteral("Restart MTGO")), in.host), false, false});
            l.steps.push_back({2, withLink(allow, in.host), false, false});
            // The device steps continue the numbering as 3 and 4, after the restart and the access
            // step.
            addDeviceSteps(l.steps, in, 3);
        }
        break;
    case State::problem:
        l.dot = Dot::orange;
        l.title = L(QStringLiteral("Remote Play isn't running"));
        // The missing helper wins over a note, matching choose(), which tests for it long before
        // the note.
        l.callout = !in.helperIncluded ? L(QStringLiteral("Remote Play isn't included in this build."))
                    : in.note          ? text::firstCharacters(*in.note, kMaxNote)
                                       : QString();
        l.calloutIsNote = true;
        break;
    case State::starting:
        l.dot = Dot::accent;
        l.title = L(QStringLiteral("Starting…"));
        break;
    case State::setUp:
        l.dot = Dot::accent;
        l.title = L(QStringLiteral("Set up Remote Play, just once"));
        // Shown as done because choose() reaches setUp only when screen access is no longer
        // needed.
        l.steps.push_back({1, withLink(allow, in.host), true, false});
        addDeviceSteps(l.steps, in, 2);
        break;
    case State::ready:
        l.dot = Dot::accent;
        // keepRemoteOn alone is not enough: until a mode has been chosen, the title does not claim
        // "always".
        l.title = in.keepRemoteOn && in.remoteModeChosen ? L(QStringLiteral("On always, waiting for your device"))
                                                         : L(QStringLiteral("Ready, waiting for your device"));
        break;
    case State::connected:
        l.dot = Dot::green;
        l.title = L(QStringLiteral("Device connected"));
        break;
    }
    if (s == State::starting || s == State::ready) {
        // Without a host there is no page to open: no sentence.
        if (neverApproved && !in.host.isEmpty())
            l.pageLink = withLink(L(QStringLiteral("Open %@ on your iPad or phone and follow the steps there to start "
                                                   "playing with Remote Play."),
                                    {in.host}),
                                  in.host);
        // Until the player has chosen, the list of modes shows and the notes stay off. Afterwards
        // the notes belong to the always mode alone.
        if (!in.remoteModeChosen) {
            l.modeList = true;
        } else if (in.keepRemoteOn) {
            l.sleepNote = neverApproved;
            l.batteryNote = in.onBattery;
        }
    }
    // At most one of the two is set, and neither before a mode is chosen, whatever keepRemoteOn
    // holds.
    l.gameModeSelected = in.remoteModeChosen && !in.keepRemoteOn;
    l.alwaysModeSelected = in.remoteModeChosen && in.keepRemoteOn;
    return l;
}

QString BetaCard::withLink(const QString& text, const QString& host)
{
    // An empty host needs its own test because indexOf() finds an empty string at 0, which would
    // put an empty link in front of the text.
    const qsizetype at = host.isEmpty() ? -1 : text.indexOf(host);
    if (at < 0)
        return text.toHtmlEscaped();
    const QString colour = linkColor().name();
    // The position counts in the unescaped text, so the text is cut first and each piece escaped
    // afterwards; escaping it beforehand would shift the position.
    return text.left(at).toHtmlEscaped() + QStringLiteral("<a href=\"https://") + host.toHtmlEscaped() +
           QStringLiteral("\"><font color=\"") + colour + QStringLiteral("\"><u>") + host.toHtmlEscaped() +
           QStringLiteral("</u></font></a>") + text.mid(at + host.size()).toHtmlEscaped();
}

QString BetaCard::host()
{
    // Trimmed, so a blank setting counts as no host in look(), withLink() and openLink() alike.
    return Brand::infoString(QStringLiteral("MTGORemoteHost")).trimmed();
}

QString BetaCard::stateName(State s)
{
    switch (s) {
    case State::oldSystem: return QStringLiteral("oldSystem");
    case State::off: return QStringLiteral("off");
    case State::offThisGame: return QStringLiteral("offThisGame");
    case State::needsAccess: return QStringLiteral("needsAccess");
    case State::needsRestart: return QStringLiteral("needsRestart");
    case State::problem: return QStringLiteral("problem");
    case State::starting: return QStringLiteral("starting");
    case State::setUp: return QStringLiteral("setUp");
    case State::ready: return QStringLiteral("ready");
    case State::connected: return QStringLiteral("connected");
    }
    return QString();
}

QColor BetaCard::color(Dot d)
{
    switch (d) {
    case Dot::grey: return QColor::fromRgbF(0.45f, 0.45f, 0.45f);
    case Dot::orange: return Theme::orange();
    case Dot::accent: return Theme::accent();
    case Dot::green: return Theme::green();
    }
    return Theme::secondary();
}

BetaCard& BetaCard::shared()
{
    if (!g_card)
        g_card = new BetaCard();
    return *g_card;
}

void BetaCard::resetForTests()
{
    // The object and its connections stay; wire() picks up any newly made models at the next read.
    if (g_card)
        g_card->invalidate();
}

BetaCard::Inputs BetaCard::currentInputs()
{
    Inputs in;
    const Settings& settings = Settings::shared();
    const RemoteHelper& helper = RemoteHelper::shared();
    in.systemSupported = RemoteHelper::systemSupported();
    // This is the stored setting, not the state of the running game. Turned on in the middle of an
    // unprotected game, it is true while sandboxActive is false, which choose() answers with
    // needsRestart.
    in.switchOn = settings.protectedMode();
    in.gameRunning = Engine::shared().phase().is(Phase::Kind::running);
    in.sandboxActive = Sandbox::active();
    in.needsScreenAccess = helper.needsScreenAccess();
    in.helperRunning = helper.running();
    in.ipadConnected = helper.ipadConnected();
    in.approved = helper.approved();
    in.pairNumber = helper.pairNumber();
    in.note = helper.note();
    in.approvedBefore = helper.approvedBefore();
    in.keepRemoteOn = settings.keepRemoteOn();
    in.remoteModeChosen = settings.remoteModeChosen();
    in.remoteOffWithGame = settings.remoteOffWithGame();
    in.askedKeepRemoteOn = settings.askedKeepRemoteOn();
    in.onBattery = StayAwake::onBattery();
    in.accountEmail = Engine::shared().accountEmail();
    in.host = host();
    in.helperIncluded = helper.available();
    return in;
}

void BetaCard::wire()
{
    // The shared models are made anew after a test's reset: follow the
    // ones in force.
    Settings* settings = &Settings::shared();
    // The kept QPointer turns null when its object is deleted, so a new object differs from it
    // even at the same address. Nothing is disconnected here, as a deleted object takes its
    // connections with it.
    if (m_settings != settings) {
        m_settings = settings;
        for (auto signal : {&Settings::protectedModeChanged, &Settings::keepRemoteOnChanged,
                            &Settings::remoteModeChosenChanged, &Settings::remoteOffWithGameChanged,
                            &Settings::askedKeepRemoteOnChanged})
            connect(settings, signal, this, &BetaCard::inputChanged);
    }
    Engine* engine = &Engine::shared();
    if (m_engine != engine) {
        m_engine = engine;
        connect(engine, &Engine::phaseChanged, this, &BetaCard::inputChanged);
        connect(engine, &Engine::accountEmailChanged, this, &BetaCard::inputChanged);
    }
    RemoteHelper* helper = &RemoteHelper::shared();
    if (m_helper != helper) {
        m_helper = helper;
        connect(helper, &RemoteHelper::changed, this, &BetaCard::inputChanged);
    }
    if (!m_sandboxWired) {
        m_sandboxWired = true;
        connect(&SandboxBridge::shared(), &SandboxBridge::activeChanged, this, &BetaCard::inputChanged);
    }
}

void BetaCard::inputChanged()
{
    // Dropped before the signal, because a listener may read the properties at once and would
    // otherwise get the old look.
    m_look.reset();
    Q_EMIT changed();
}

void BetaCard::invalidate()
{
    inputChanged();
}

const BetaCard::Look& BetaCard::current()
{
    // Comes before the inputs are read, so that later changes of the models in force reach
    // inputChanged().
    wire();
    if (!m_look) {
        m_look = look(currentInputs());
        // Rebuilt together with the look, so the list for the views matches it. The returned
        // reference holds only until the next change drops the look.
        m_steps.clear();
        for (const Step& s : m_look->steps)
            m_steps << QVariantMap{{QStringLiteral("number"), s.number},
                                   {QStringLiteral("text"), s.text},
                                   {QStringLiteral("done"), s.done},
                                   {QStringLiteral("strong"), s.strong}};
    }
    return *m_look;
}

QVariantList BetaCard::steps()
{
    // Brings m_steps up to date; without this call it could still hold the steps of a dropped
    // look.
    current();
    return m_steps;
}

bool BetaCard::switchOn()
{
    // The setting is read directly and needs no look, but the models must be followed for
    // changed() to report it.
    wire();
    return Settings::shared().protectedMode();
}

void BetaCard::startHelperLater()
{
    // Queued, so the start runs from the event loop once the click handler has returned; if the
    // helper object is deleted before that, Qt drops the call.
    QMetaObject::invokeMethod(&RemoteHelper::shared(), &RemoteHelper::startByPlayer, Qt::QueuedConnection);
}

void BetaCard::setSwitch(bool on)
{
    if (on) {
        Settings::shared().setProtectedMode(true);
        startHelperLater();
    } else {
        // The setting is cleared first, so it is already off when the helper's stop changes the
        // card. Unlike the start, the stop is not queued.
        Settings::shared().setProtectedMode(false);
        RemoteHelper::shared().stop(QStringLiteral("player"));
    }
}

void BetaCard::restartGame()
{
    Engine::shared().restartGame();
}

void BetaCard::openSystemSettings()
{
    RemoteHelper::shared().showScreenAccess();
}

void BetaCard::turnOff()
{
    setSwitch(false);
}

void BetaCard::restartWithRemotePlay()
{
    // Never offered without a helper; a stale press does not stop the game.
    if (!RemoteHelper::shared().available())
        return;
    Analytics::shared().track(QStringLiteral("remote_restart_with_remote"));
    // Set before the restart below, so the switch is on by the time the game is started again.
    Settings::shared().setProtectedMode(true);
    startHelperLater();
    Engine::shared().restartGame();
}

void BetaCard::keepItOn()
{
    Analytics::shared().track(QStringLiteral("remote_keep_on_answer"), Props{{QStringLiteral("keep"), true}});
    Settings& settings = Settings::shared();
    settings.setAskedKeepRemoteOn(true);
    settings.setKeepRemoteOn(true);
    // Keeping it on also answers the choice of mode, so the mode list does not appear afterwards.
    settings.setRemoteModeChosen(true);
    settings.setProtectedMode(true);
    startHelperLater();
}

void BetaCard::noThanks()
{
    Analytics::shared().track(QStringLiteral("remote_keep_on_answer"), Props{{QStringLiteral("keep"), false}});
    Settings::shared().setAskedKeepRemoteOn(true);
    // Takes the title back from "Turned off with the game" to plain off; the switch and the stored
    // mode are left as they are.
    Settings::shared().setRemoteOffWithGame(false);
}

void BetaCard::chooseMode(bool always)
{
    Settings& settings = Settings::shared();
    // Compared before the setters below, which would wipe out the difference. Choosing the current
    // mode again is not counted, but a first choice is, even when it equals the stored
    // keepRemoteOn.
    if (!settings.remoteModeChosen() || always != settings.keepRemoteOn())
        Analytics::shared().track(QStringLiteral("remote_mode_chosen"),
                                  Props{{QStringLiteral("mode"), always ? QStringLiteral("always") : QStringLiteral("game")},
                                        {QStringLiteral("from"), QStringLiteral("card")}});
    settings.setKeepRemoteOn(always);
    settings.setRemoteModeChosen(true);
}

void BetaCard::reportProblem()
{
    SupportSender::shared().openForRemote();
}

bool BetaCard::openLink(const QString& url)
{
    // Only the page the card points at.
    const QString h = host();
    // Compared as a whole with the address withLink() writes, so the same host with a path or a
    // closing slash is refused too.
    if (h.isEmpty() || url != QStringLiteral("https://") + h)
        return false;
    return LauncherBridge::shared().openURL(url);
}
