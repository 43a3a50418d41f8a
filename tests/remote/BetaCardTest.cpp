// The Remote Play card's model: its state and QR side as a table of every
// rule, the look of each state (titles, dots, steps, notes, which controls
// show), the page link built from escaped fragments, the controls' effects
// and usage events, and, with the helper stand-in, a first use from the
// switch to a connected device.

#include "tests/remote/RemoteFixture.h"

#include "Engine/Engine.h"
#include "Localisation.h"
#include "Protected/Sandbox.h"
#include "RemoteBeta/RemoteHelper.h"
#include "Settings.h"
#include "Updates/SupportSender.h"
#include "Views/Remote/BetaCard.h"
#include "Views/Style/Fonts.h"
#include "Views/Style/Theme.h"
#include "Views/ViewModels.h"
#include "tests/kit/FakeProcessTable.h"
#include "tests/kit/Kit.h"

#include <QFile>
#include <QQmlComponent>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QJsonObject>
#include <QRegularExpression>

using namespace remotetest;
using State = BetaCard::State;
using Dot = BetaCard::Dot;

namespace {

// The host that base() puts into the inputs. Some tests below build their expected text from this
// constant, but others spell the host out in literals, such as the setup steps and the link
// markup, so a new value here has to be carried into those too.
const QString kHost = QStringLiteral("remote.example.test");

// Starting point for the table tests: switch on, a host and an account, with the other inputs at
// their defaults. Left unchanged it yields the starting state with a side of 96, so a row needs to
// set only what moves it away from there. A changed default in Inputs would therefore shift many
// rows at once.
BetaCard::Inputs base()
{
    BetaCard::Inputs in;
    in.host = kHost;
    in.accountEmail = QStringLiteral("player@example.org");
    in.switchOn = true;
    return in;
}

// Turns styled text back into what a reader sees, so tests can compare sentences without fixing
// the markup. Tags are removed before entities are decoded: "&lt;b&gt;1&lt;/b&gt;" comes back as
// "<b>1</b>", while decoding first would make it a tag and leave only "1".
QString plain(const QString& styled)
{
    QString s = styled;
    s.remove(QRegularExpression(QStringLiteral("<[^>]*>")));
    // The ampersand is decoded last. Text that was escaped from "&lt;" reads "&amp;lt;" and must
    // come back as "&lt;"; decoding the ampersand first would turn it into "<".
    return s.replace(QStringLiteral("&lt;"), QStringLiteral("<"))
        .replace(QStringLiteral("&gt;"), QStringLiteral(">"))
        .replace(QStringLiteral("&quot;"), QStringLiteral("\""))
        .replace(QStringLiteral("&amp;"), QStringLiteral("&"));
}

} // namespace

// Checks the order of the rules as well as their results: many rows also set inputs that belong to
// a later rule. The first row, for instance, has a running helper and a connected device, and
// still has to give oldSystem with no code.
TEST(BetaCardTable, EveryRuleGivesItsStateAndQRSideInOrder)
{
    struct Row {
        const char* name;
        std::function<void(BetaCard::Inputs&)> set;
        State state;
        // Side of the QR code; 0 means that no code is shown, and then the look's QR text must be
        // empty as well.
        int qr;
    };
    // The rows that use this capture it by reference, so it has to stay declared before the table
    // and in the same scope.
    const auto on = [](BetaCard::Inputs& in) { in.helperRunning = true; };
    // Some rows differ in one detail that decides the case. An approved helper is ready even while
    // a pair number is still there, and a pair number gives setUp even for a Mac approved before,
    // which without the number would be starting. A note that is present but empty still gives
    // problem, while an untouched note gives starting.
    const Row rows[] = {
        // 1: an old system wins over everything.
        {"old system", [](auto& in) { in.systemSupported = false; in.helperRunning = true; in.ipadConnected = true; },
         State::oldSystem, 0},
        {"old system, switch off", [](auto& in) { in.systemSupported = false; in.switchOn = false; }, State::oldSystem, 0},
        // 2 and 3: switch off.
        {"off, game started plainly", [](auto& in) { in.switchOn = false; in.gameRunning = true; }, State::offThisGame, 0},
        {"off, protected game", [](auto& in) { in.switchOn = false; in.gameRunning = true; in.sandboxActive = true; },
         State::off, 0},
        {"off, no game", [](auto& in) { in.switchOn = false; in.helperRunning = true; }, State::off, 0},
        // 4: on while a plain game runs, before screen access.
        {"needs restart", [](auto& in) { in.gameRunning = true; in.needsScreenAccess = true; in.helperRunning = true; },
         State::needsRestart, 0},
        // 5: screen access, before the helper's state.
        {"needs access", [](auto& in) { in.needsScreenAccess = true; in.helperRunning = true; in.ipadConnected = true; },
         State::needsAccess, 132},
        {"needs access in a protected game",
         [](auto& in) { in.needsScreenAccess = true; in.gameRunning = true; in.sandboxActive = true; }, State::needsAccess, 132},
        // 6 to 10: the helper runs.
        {"connected", [&](auto& in) { on(in); in.ipadConnected = true; in.approved = true; in.pairNumber = "12"; },
         State::connected, 0},
        {"connected in a protected game",
         [&](auto& in) { on(in); in.ipadConnected = true; in.gameRunning = true; in.sandboxActive = true; },
         State::connected, 0},
        {"ready", [&](auto& in) { on(in); in.approved = true; in.pairNumber = "12"; }, State::ready, 96},
        {"set up with a number", [&](auto& in) { on(in); in.pairNumber = "482913"; in.approvedBefore = true; },
         State::setUp, 132},
        {"set up with an empty number", [&](auto& in) { on(in); in.pairNumber = ""; }, State::setUp, 132},
        {"starting, approved before", [&](auto& in) { on(in); in.approvedBefore = true; }, State::starting, 96},
        {"set up, never approved", [&](auto& in) { on(in); }, State::setUp, 132},
        {"set up, a note aside", [&](auto& in) { on(in); in.note = "old note"; }, State::setUp, 132},
        // 11 and 12: the helper does not run.
        {"problem", [](auto& in) { in.note = "Remote Play couldn't start."; in.pairNumber = "12"; }, State::problem, 0},
        {"problem with an empty note", [](auto& in) { in.note = ""; }, State::problem, 0},
        {"starting", [](auto&) {}, State::starting, 96},
        {"starting, approved before", [](auto& in) { in.approvedBefore = true; }, State::starting, 96},
    };
    for (const Row& row : rows) {
        // A fresh copy for each row, so that no flag set by one row reaches the next.
        BetaCard::Inputs in = base();
        row.set(in);
        const BetaCard::Choice c = BetaCard::choose(in);
        // Compared by name, so that a failure prints readable states next to the row's name.
        EXPECT_EQ(BetaCard::stateName(c.state), BetaCard::stateName(row.state)) << row.name;
        EXPECT_EQ(c.qrSide, row.qr) << row.name;
        // The look carries the same choice and the page address with a side.
        const BetaCard::Look l = BetaCard::look(in);
        // look() must reach the same choice as choose() for the same inputs; otherwise the texts
        // on the card could belong to another state than the one reported.
        EXPECT_EQ(l.choice, c) << row.name;
        EXPECT_EQ(l.qrText, row.qr ? QStringLiteral("https://") + kHost : QString()) << row.name;
    }
}

// Covers what each state shows. The pairs "new user" and "approved before" show the effect of
// approvedBefore: screen access shrinks from three steps to one, the restart from four to none,
// and the caption goes away in both.
TEST(BetaCardTable, EachStateHasItsDotTitleCalloutAndSetupPart)
{
    // The expected titles and callouts are English sentences, so the language is set here and does
    // not depend on what was loaded earlier.
    Localisation::load(QStringLiteral("en"));
    struct Row {
        const char* name;
        std::function<void(BetaCard::Inputs&)> set;
        State state;
        Dot dot;
        const char* title;
        const char* callout;   // nullptr: none
        int steps;             // 0: no steps
        // Whether the look has any invitation to open the page; its wording and markup are checked
        // in other tests.
        bool pageLink;
        bool caption;
    };
    const Row rows[] = {
        {"old system", [](auto& in) { in.systemSupported = false; }, State::oldSystem, Dot::grey,
         "Remote Play needs macOS 14.2 or later.", nullptr, 0, false, false},
        {"off, new user", [](auto& in) { in.switchOn = false; }, State::off, Dot::grey, "Remote Play is off",
         "Play MTGO on any tablet, from the couch or wherever you like.", 0, false, false},
        {"off, approved before", [](auto& in) { in.switchOn = false; in.approvedBefore = true; }, State::off, Dot::grey,
         "Remote Play is off", nullptr, 0, false, false},
        {"off with the game, asked", [](auto& in) { in.switchOn = false; in.remoteOffWithGame = true; },
         State::off, Dot::grey, "Turned off with the game",
         "Keep Remote Play on, so you can start the game from your device when you're away from the Mac?", 0, false, false},
        {"off with the game, answered",
         [](auto& in) { in.switchOn = false; in.remoteOffWithGame = true; in.askedKeepRemoteOn = true; in.approvedBefore = true; },
         State::off, Dot::grey, "Turned off with the game", nullptr, 0, false, false},
        {"off this game", [](auto& in) { in.switchOn = false; in.gameRunning = true; }, State::offThisGame, Dot::grey,
         "This game was started without Remote Play",
         "To play from your device, restart the game with Remote Play. You'll log in to MTGO again.", 0, false, false},
        {"needs access, new user", [](auto& in) { in.needsScreenAccess = true; }, State::needsAccess, Dot::orange,
         "Screen recording access is needed", nullptr, 3, false, true},
        {"needs access, approved before", [](auto& in) { in.needsScreenAccess = true; in.approvedBefore = true; },
         State::needsAccess, Dot::orange, "Screen recording access is needed", nullptr, 1, false, false},
        {"needs restart, new user", [](auto& in) { in.gameRunning = true; }, State::needsRestart, Dot::orange,
         "MTGO needs a restart", "Restart MTGO to turn on Remote Play. You'll log in to MTGO again.", 4, false, true},
        {"needs restart, approved before", [](auto& in) { in.gameRunning = true; in.approvedBefore = true; },
         State::needsRestart, Dot::orange, "MTGO needs a restart",
         "Restart MTGO to turn on Remote Play. You'll log in to MTGO again.", 0, false, false},
        {"problem", [](auto& in) { in.note = "Remote Play couldn't start."; }, State::problem, Dot::orange,
         "Remote Play isn't running", "Remote Play couldn't start.", 0, false, true},
        {"starting, new user", [](auto&) {}, State::starting, Dot::accent, "Starting…", nullptr, 0, true, true},
        {"starting, approved before", [](auto& in) { in.approvedBefore = true; }, State::starting, Dot::accent,
         "Starting…", nullptr, 0, false, false},
        {"set up", [](auto& in) { in.helperRunning = true; }, State::setUp, Dot::accent, "Set up Remote Play, just once",
         nullptr, 3, false, true},
        {"ready", [](auto& in) { in.helperRunning = true; in.approved = true; }, State::ready, Dot::accent,
         "Ready, waiting for your device", nullptr, 0, true, true},
        {"ready, kept on", [](auto& in) { in.helperRunning = true; in.approved = true; in.approvedBefore = true;
                                          // The title "On always" needs keepRemoteOn and
                                          // remoteModeChosen together. The next row sets
                                          // keepRemoteOn alone and has to keep the title "Ready,
                                          // waiting for your device".
                                          in.keepRemoteOn = true; in.remoteModeChosen = true; },
         State::ready, Dot::accent, "On always, waiting for your device", nullptr, 0, false, false},
        {"ready, kept on but no mode chosen",
         [](auto& in) { in.helperRunning = true; in.approved = true; in.keepRemoteOn = true; },
         State::ready, Dot::accent, "Ready, waiting for your device", nullptr, 0, true, true},
        {"connected", [](auto& in) { in.helperRunning = true; in.ipadConnected = true; }, State::connected, Dot::green,
         "Device connected", nullptr, 0, false, false},
        // A build without the helper: the note, whatever else holds.
        {"no helper, game without Remote Play",
         [](auto& in) { in.helperIncluded = false; in.switchOn = false; in.gameRunning = true; in.approvedBefore = true; },
         State::problem, Dot::orange, "Remote Play isn't running", "Remote Play isn't included in this build.", 0, false, false},
        {"no helper, switch on while the game runs",
         [](auto& in) { in.helperIncluded = false; in.gameRunning = true; in.approvedBefore = true; },
         State::problem, Dot::orange, "Remote Play isn't running", "Remote Play isn't included in this build.", 0, false, false},
        {"no helper, switch off", [](auto& in) { in.helperIncluded = false; in.switchOn = false; }, State::problem,
         Dot::orange, "Remote Play isn't running", "Remote Play isn't included in this build.", 0, false, true},
    };
    for (const Row& row : rows) {
        BetaCard::Inputs in = base();
        row.set(in);
        const BetaCard::Look l = BetaCard::look(in);
        const std::string name = row.name;
        EXPECT_EQ(BetaCard::stateName(l.choice.state), BetaCard::stateName(row.state)) << name;
        EXPECT_EQ(l.dot, row.dot) << name;
        // Read as UTF-8 because some titles hold characters beyond ASCII, such as the ellipsis in
        // "Starting…".
        EXPECT_EQ(l.title, QString::fromUtf8(row.title)) << name;
        // A row without a callout expects an empty string, so a leftover text from another state
        // fails here.
        EXPECT_EQ(l.callout, row.callout ? QString::fromUtf8(row.callout) : QString()) << name;
        EXPECT_EQ(static_cast<int>(l.steps.size()), row.steps) << name;
        EXPECT_EQ(!l.pageLink.isEmpty(), row.pageLink) << name;
        EXPECT_EQ(l.caption, row.caption) << name;
        // Report link everywhere but on an old system; the switch only
        // while a game runs (and the card can act on it).
        EXPECT_EQ(l.reportLink, row.state != State::oldSystem) << name;
        // With needsRestart the game runs and the switch is shown. With offThisGame the game runs
        // too, but the switch is hidden and the restart with Remote Play is offered in its place,
        // as the last check of this loop confirms.
        EXPECT_EQ(l.headerSwitch, in.gameRunning && row.state != State::offThisGame && row.state != State::oldSystem)
            << name;
        // Only in the problem state is the callout a note about the helper, either the one passed
        // in or the sentence for a build without it. The callouts of the other states are the
        // card's own explanations and must not be marked as notes.
        EXPECT_EQ(l.calloutIsNote, row.state == State::problem) << name;
        EXPECT_EQ(l.accessButtons, row.state == State::needsAccess) << name;
        EXPECT_EQ(l.restartLink, row.state == State::needsRestart) << name;
        EXPECT_EQ(l.restartWithRemote, row.state == State::offThisGame) << name;
    }
    // The colours: grey, the system orange, the accent, Remote Play's green.
    EXPECT_EQ(BetaCard::color(Dot::grey), QColor::fromRgbF(0.45f, 0.45f, 0.45f));
    // Orange and accent are compared with the theme, so they follow it when it changes; grey and
    // green are fixed values of the card itself.
    EXPECT_EQ(BetaCard::color(Dot::orange), Theme::orange());
    EXPECT_EQ(BetaCard::color(Dot::accent), Theme::accent());
    EXPECT_EQ(BetaCard::color(Dot::green), QColor::fromRgbF(0.2f, 0.78f, 0.35f));
}

// Follows one set of inputs through the setup: the helper runs, then the number arrives, then
// screen access is missing. After that it starts again from base() for a game that runs without
// Remote Play.
TEST(BetaCardTable, TheStepsMarkWhatIsDoneAndTheNumberOnceItCame)
{
    BetaCard::Inputs in = base();
    in.helperRunning = true;
    BetaCard::Look l = BetaCard::look(in);
    ASSERT_EQ(l.steps.size(), 3u);
    EXPECT_EQ(plain(l.steps[0].text), QStringLiteral("Allow Corvelle to record the screen"));
    // Step 1 counts as done because base() leaves needsScreenAccess unset; nothing else marks it.
    EXPECT_TRUE(l.steps[0].done);
    EXPECT_EQ(plain(l.steps[1].text),
              QStringLiteral("On your device, open remote.example.test and sign in with player@example.org"));
    EXPECT_FALSE(l.steps[1].done || l.steps[1].strong);
    // The ellipsis stands in for the number until the helper has reported one.
    EXPECT_EQ(plain(l.steps[2].text), QStringLiteral("Enter this Mac's number there: …"));
    EXPECT_FALSE(l.steps[2].done || l.steps[2].strong);

    // The number replaces the ellipsis and makes its step strong. Before that neither step 2 nor
    // step 3 may be strong.
    in.pairNumber = QStringLiteral("482913");
    l = BetaCard::look(in);
    EXPECT_EQ(plain(l.steps[2].text), QStringLiteral("Enter this Mac's number there: 482913"));
    EXPECT_TRUE(l.steps[2].strong);
    EXPECT_EQ((std::vector<int>{l.steps[0].number, l.steps[1].number, l.steps[2].number}), (std::vector<int>{1, 2, 3}));

    // Screen access first: step 1 not done.
    in.needsScreenAccess = true;
    // The helper still runs and the number is still set, yet missing access wins and the state
    // becomes needsAccess. The list keeps its three steps because approvedBefore is false.
    l = BetaCard::look(in);
    ASSERT_EQ(l.steps.size(), 3u);
    EXPECT_FALSE(l.steps[0].done);

    // A plain game: restart first, then the three others, none done.
    in = base();
    // With sandboxActive unset this is a game started without Remote Play, so the state is
    // needsRestart. The restart goes in front and moves the others down by one, which is why the
    // last step must carry number 4.
    in.gameRunning = true;
    l = BetaCard::look(in);
    ASSERT_EQ(l.steps.size(), 4u);
    EXPECT_EQ(plain(l.steps[0].text), QStringLiteral("Restart MTGO"));
    EXPECT_EQ(plain(l.steps[1].text), QStringLiteral("Allow Corvelle to record the screen"));
    for (const auto& s : l.steps)
        EXPECT_FALSE(s.done);
    EXPECT_EQ(l.steps[3].number, 4);
}

// The number and the account address come from outside the card and end up in styled text, so they
// must not be able to add markup of their own. The test also limits their length, and that of the
// note, so that one long value cannot stretch the card.
TEST(BetaCardTable, OutsideTextsAreEscapedAndCutAndAnEmptyAddressLeavesNone)
{
    BetaCard::Inputs in = base();
    in.helperRunning = true;
    in.pairNumber = QStringLiteral("<b>1</b>");
    // Together with the number above, this holds all four characters that plain() decodes: the
    // ampersand, the quote and both angle brackets.
    in.accountEmail = QStringLiteral("a&b\"<i>@example.org");
    BetaCard::Look l = BetaCard::look(in);
    // Shown as they are: escaped in the styled text.
    EXPECT_TRUE(l.steps[2].text.contains(QStringLiteral("&lt;b&gt;1&lt;/b&gt;"))) << l.steps[2].text.toStdString();
    EXPECT_EQ(plain(l.steps[2].text), QStringLiteral("Enter this Mac's number there: <b>1</b>"));
    EXPECT_TRUE(l.steps[1].text.contains(QStringLiteral("a&amp;b&quot;&lt;i&gt;@example.org")));
    EXPECT_FALSE(l.steps[1].text.contains(QStringLiteral("<i>")));

    // An empty address: the sentence without one, never "(null)".
    in.accountEmail.clear();
    l = BetaCard::look(in);
    // The sentence must end right after "with", without the blank that would have stood before the
    // address.
    EXPECT_EQ(plain(l.steps[1].text), QStringLiteral("On your device, open remote.example.test and sign in with"));

    // Absurdly long ones are cut at the end.
    in.accountEmail = QString(5000, QLatin1Char('e')) + QStringLiteral("@example.org");
    in.pairNumber = QString(500, QLatin1Char('7'));
    l = BetaCard::look(in);
    // The words around the address, host included, take 58 characters, so at most 241 of the
    // address's 5012 may remain.
    EXPECT_LT(plain(l.steps[1].text).size(), 300);
    // The cut falls at the end of the text, so the start of the address stays readable and an
    // ellipsis takes the place of the rest.
    EXPECT_TRUE(plain(l.steps[1].text).endsWith(QStringLiteral("…")));
    // The words before the number take 31 characters, so at most 68 of the 500 digits may remain.
    EXPECT_LT(plain(l.steps[2].text).size(), 100);

    BetaCard::Inputs problem = base();
    problem.note = QString(10000, QLatin1Char('n'));
    l = BetaCard::look(problem);
    // The length must match the limit exactly, so a mark for the cut, if there is one, has to fit
    // inside it.
    EXPECT_EQ(l.callout.size(), BetaCard::kMaxNote);
}

// The list for choosing a mode shows while starting or ready until a mode has been chosen;
// afterwards the chosen one is marked. The question about keeping Remote Play on belongs to being
// turned off with the game, and disappears when keepRemoteOn is already set.
TEST(BetaCardTable, ModeListKeepOnNotesAndTheKeepOnQuestion)
{
    struct Row {
        const char* name;
        std::function<void(BetaCard::Inputs&)> set;
        bool modeList, gameSelected, alwaysSelected, sleepNote, batteryNote, question;
    };
    // A running and approved helper is what choose() needs for the ready state; the rows below add
    // the mode settings on top of it.
    const auto ready = [](BetaCard::Inputs& in) { in.helperRunning = true; in.approved = true; };
    const Row rows[] = {
        {"starting, no mode", [](auto&) {}, true, false, false, false, false, false},
        {"ready, no mode", ready, true, false, false, false, false, false},
        {"ready, until the game ends", [&](auto& in) { ready(in); in.remoteModeChosen = true; },
         false, true, false, false, false, false},
        {"ready, always, never approved", [&](auto& in) { ready(in); in.remoteModeChosen = true; in.keepRemoteOn = true; },
         false, false, true, true, false, false},
        {"ready, always, approved, on battery",
         [&](auto& in) { ready(in); in.remoteModeChosen = true; in.keepRemoteOn = true; in.approvedBefore = true;
                         // Approved before and on battery, this row expects the battery note and
                         // no sleep note. The row above has the same mode but neither of these two
                         // inputs, and expects the opposite.
                         in.onBattery = true; },
         false, false, true, false, true, false},
        {"set up: no mode section", [](auto& in) { in.helperRunning = true; }, false, false, false, false, false, false},
        {"connected: no mode section", [](auto& in) { in.helperRunning = true; in.ipadConnected = true; in.onBattery = true;
                                                      // The inputs would call for the battery note in the
                                                      // ready state, but a connected device hides it. The
                                                      // always mode still reads as selected, because that
                                                      // follows the settings and not the state.
                                                      in.remoteModeChosen = true; in.keepRemoteOn = true; },
         false, false, true, false, false, false},
        {"off with the game", [](auto& in) { in.switchOn = false; in.remoteOffWithGame = true; },
         false, false, false, false, false, true},
        {"off with the game, kept on", [](auto& in) { in.switchOn = false; in.remoteOffWithGame = true; in.keepRemoteOn = true; },
         false, false, false, false, false, false},
        {"off, not with the game", [](auto& in) { in.switchOn = false; }, false, false, false, false, false, false},
    };
    for (const Row& row : rows) {
        BetaCard::Inputs in = base();
        row.set(in);
        const BetaCard::Look l = BetaCard::look(in);
        EXPECT_EQ(l.modeList, row.modeList) << row.name;
        EXPECT_EQ(l.gameModeSelected, row.gameSelected) << row.name;
        EXPECT_EQ(l.alwaysModeSelected, row.alwaysSelected) << row.name;
        EXPECT_EQ(l.sleepNote, row.sleepNote) << row.name;
        EXPECT_EQ(l.batteryNote, row.batteryNote) << row.name;
        EXPECT_EQ(l.keepOnQuestion, row.question) << row.name;
    }
}

// The text around the link and the link itself are put together from separately escaped parts.
// Escaping the joined result instead would turn the link's own tags into visible text.
TEST(BetaCardTable, WithLinkMakesTheFirstHostALinkFromEscapedFragments)
{
    // The colour is written out here as it appears in the markup; the last check of this test ties
    // it to linkColor(), so both have to change together.
    const QString link = QStringLiteral("<a href=\"https://remote.example.test\"><font color=\"#599eff\"><u>"
                                        "remote.example.test</u></font></a>");
    // Only the first occurrence of the host becomes a link, and a text without the host is still
    // escaped. The rows with an empty host matter because a search for an empty string succeeds at
    // position 0, which would put a link without an address in front of the text.
    const struct {
        const char* text;
        const char* host;
        QString expected;
    } cases[] = {
        {"Open remote.example.test now", "remote.example.test", QStringLiteral("Open ") + link + QStringLiteral(" now")},
        {"remote.example.test", "remote.example.test", link},
        {"a remote.example.test b remote.example.test", "remote.example.test",
         QStringLiteral("a ") + link + QStringLiteral(" b remote.example.test")},
        {"<b>x</b> & remote.example.test \"q\"", "remote.example.test",
         QStringLiteral("&lt;b&gt;x&lt;/b&gt; &amp; ") + link + QStringLiteral(" &quot;q&quot;")},
        {"no host here <i>", "remote.example.test", QStringLiteral("no host here &lt;i&gt;")},
        // No host, no link: never an empty link at the start.
        {"Open  now", "", QStringLiteral("Open  now")},
        {"", "", QString()},
    };
    for (const auto& c : cases)
        EXPECT_EQ(BetaCard::withLink(QString::fromUtf8(c.text), QString::fromUtf8(c.host)), c.expected) << c.text;
    EXPECT_EQ(BetaCard::linkColor().name(), QStringLiteral("#599eff"));
}

TEST(BetaCardTable, AnEmptyHostGivesNoCodeAndNoLink)
{
    BetaCard::Inputs in = base();
    in.host.clear();
    // Both values are tried because approvedBefore decides whether the starting state shows an
    // invitation to open the page.
    for (const bool approvedBefore : {false, true}) {
        in.approvedBefore = approvedBefore;
        const BetaCard::Look l = BetaCard::look(in);
        EXPECT_EQ(l.choice.qrSide, 96);   // the state keeps its side...
        EXPECT_TRUE(l.qrText.isEmpty());  // ...but there is nothing to encode
        EXPECT_FALSE(l.pageLink.contains(QStringLiteral("<a"))) << l.pageLink.toStdString();
    }
    // A running helper that was never approved gives setUp, whose second step would otherwise name
    // the page.
    in.helperRunning = true;
    in.approvedBefore = false;
    // The loop binds to a data member of the temporary look, which keeps that look alive until the
    // loop ends. If steps became a function returning a reference, the look would have to be
    // stored first.
    for (const auto& s : BetaCard::look(in).steps)
        EXPECT_FALSE(s.text.contains(QStringLiteral("<a"))) << s.text.toStdString();
}

// Without a page's host the sentences that would name it are reworded or
// left out: no hole where the address would stand.
TEST(BetaCardTable, WithoutAHostNoSentenceHasAHole)
{
    Localisation::load(QStringLiteral("en"));
    BetaCard::Inputs in = base();
    in.host.clear();
    in.helperRunning = true;   // the setup steps
    // An address made only of blanks is treated like an empty one: both lead to the shorter
    // sentence "Sign in on your device".
    struct Case {
        const char* email;
        const char* signIn;
    } const cases[] = {
        {"player@example.org", "On your device, sign in with player@example.org"},
        {"", "Sign in on your device"},
        {"  ", "Sign in on your device"},
    };
    for (const Case& c : cases) {
        in.accountEmail = QString::fromUtf8(c.email);
        const BetaCard::Look l = BetaCard::look(in);
        ASSERT_EQ(l.steps.size(), 3u) << c.email;
        EXPECT_EQ(plain(l.steps[1].text), QLatin1String(c.signIn));
        EXPECT_EQ(plain(l.steps[2].text), QStringLiteral("Enter this Mac's number on your device: …"));
        for (const auto& step : l.steps) {
            // Two blanks in a row are the trace of a word that was dropped from the middle of a
            // sentence. The next check looks for the half that would remain if only the page's
            // part were removed.
            EXPECT_FALSE(step.text.contains(QStringLiteral("  "))) << step.text.toStdString();
            EXPECT_FALSE(step.text.contains(QStringLiteral(" and sign"))) << step.text.toStdString();
        }
    }
    // The invitation to open the page is left out; with a host it is there.
    in.helperRunning = false;
    in.accountEmail = QStringLiteral("player@example.org");
    // The two rounds give starting and ready, the states in which a new user gets the invitation
    // to open the page.
    for (const bool approved : {false, true}) {
        in.helperRunning = approved;
        in.approved = approved;
        const BetaCard::Look l = BetaCard::look(in);
        EXPECT_TRUE(l.pageLink.isEmpty()) << l.pageLink.toStdString();
        // Sets the host only for the counterpart check; it is cleared again at the end of the
        // round, so that the next one starts without it.
        in.host = kHost;
        EXPECT_TRUE(plain(BetaCard::look(in).pageLink).startsWith(QStringLiteral("Open ") + kHost));
        in.host.clear();
    }
    // With a host the sentences keep it.
    in.host = kHost;
    in.helperRunning = true;
    // The loop leaves approved set to true, which would make the state ready and leave no steps to
    // check.
    in.approved = false;
    const BetaCard::Look l = BetaCard::look(in);
    EXPECT_EQ(plain(l.steps[1].text), QStringLiteral("On your device, open ") + kHost +
                                          QStringLiteral(" and sign in with player@example.org"));
    EXPECT_EQ(plain(l.steps[2].text), QStringLiteral("Enter this Mac's number there: …"));
}

// ---- the controls, on the shared models ----

class BetaCardControls : public RemoteTest {};

// Turning off acts at once, so its checks follow directly; turning on changes the setting at once
// but starts the helper later, so the test has to wait for that. The switch is expected to be on
// at the beginning without being set here, which relies on the fixture.
TEST_F(BetaCardControls, TheSwitchTurnOffAndRestartsActOnTheModels)
{
    Engine::shared().setPhase(Phase::Kind::running);
    Sandbox::setActive(true);
    BetaCard& card = BetaCard::shared();
    EXPECT_TRUE(card.headerSwitch());
    EXPECT_TRUE(card.switchOn());

    // Off: the switch goes off and the helper stops for the player.
    ASSERT_TRUE(startHelper());
    card.setSwitch(false);
    EXPECT_FALSE(Settings::shared().protectedMode());
    EXPECT_FALSE(RemoteHelper::shared().running());
    ASSERT_EQ(events(QStringLiteral("remote_stopped")).size(), 1);
    EXPECT_EQ(events(QStringLiteral("remote_stopped")).first().value(QStringLiteral("props")).toObject()
                  .value(QStringLiteral("why")).toString(), QStringLiteral("player"));
    // The game still runs, but in the sandbox, so the state is off and not offThisGame.
    EXPECT_EQ(card.stateText(), QStringLiteral("off"));

    // On: the switch first, the helper's start after the click.
    const int before = starts();
    // The helper has already been started once in this test, so the later checks compare with
    // these counts and not with fixed numbers.
    const int asked = gate.asked;
    card.setSwitch(true);
    EXPECT_TRUE(Settings::shared().protectedMode());
    EXPECT_EQ(gate.asked, asked);   // not started within the click
    // Both conditions are needed: the helper has to be running, and it has to be a new start that
    // made it so.
    ASSERT_TRUE(waitFor([&] { return RemoteHelper::shared().running() && starts() > before; }));

    // "Turn off" does what the switch does.
    card.turnOff();
    EXPECT_FALSE(Settings::shared().protectedMode());
    EXPECT_FALSE(RemoteHelper::shared().running());
    // The flag is shared by the whole program, so it is put back for the tests that follow.
    Sandbox::setActive(false);
}

TEST_F(BetaCardControls, RestartWithRemotePlayRecordsTurnsOnRestartsThenStarts)
{
    // The restart ends the game's processes: none of this machine's.
    kit::FakeProcessTable noProcesses;
    // Has to be in place before the restart below, which looks for the game's processes.
    noProcesses.install();
    Settings::shared().setProtectedMode(false);
    Engine::shared().setPhase(Phase::Kind::running);
    // Switch off, game running and no sandbox together give offThisGame, the state that offers
    // this restart.
    Sandbox::setActive(false);
    BetaCard& card = BetaCard::shared();
    EXPECT_EQ(card.stateText(), QStringLiteral("offThisGame"));
    EXPECT_TRUE(card.restartWithRemote());
    EXPECT_FALSE(card.headerSwitch());

    card.restartWithRemotePlay();
    EXPECT_EQ(events(QStringLiteral("remote_restart_with_remote")).size(), 1);
    EXPECT_TRUE(Settings::shared().protectedMode());
    // Nothing earlier in this test starts the helper, so the count can be compared with 0 here and
    // with exactly 1 after the wait.
    EXPECT_EQ(gate.asked, 0);   // the helper's start comes after the click
    ASSERT_TRUE(waitFor([&] { return gate.asked == 1; }));
}

TEST_F(BetaCardControls, WithoutTheHelperNothingOffersToStopTheGame)
{
    kit::FakeProcessTable noProcesses;
    noProcesses.install();
    // Makes the helper count as not included. The override is static and outlives the test, so it
    // is reset at the end.
    RemoteHelper::previewAvailable = false;
    Engine::shared().setPhase(Phase::Kind::running);
    Sandbox::setActive(false);
    BetaCard& card = BetaCard::shared();
    // With the helper included, these two settings would give offThisGame and needsRestart, the
    // two states that offer to restart the game. Without it both have to become problem and offer
    // neither.
    for (const bool on : {false, true}) {
        Settings::shared().setProtectedMode(on);
        card.invalidate();
        EXPECT_EQ(card.stateText(), QStringLiteral("problem")) << on;
        EXPECT_FALSE(card.restartWithRemote()) << on;
        EXPECT_FALSE(card.restartLink()) << on;
        const BetaCard::Look& look = card.current();
        EXPECT_EQ(look.callout, QStringLiteral("Remote Play isn't included in this build.")) << on;
    }
    // A press that was on its way does nothing.
    Settings::shared().setProtectedMode(false);
    card.restartWithRemotePlay();
    EXPECT_FALSE(Settings::shared().protectedMode());
    EXPECT_TRUE(events(QStringLiteral("remote_restart_with_remote")).isEmpty());
    // The phase shows that the running game was left alone; the two checks before it cover the
    // setting and the event.
    EXPECT_TRUE(Engine::shared().phase().is(Phase::Kind::running));
    RemoteHelper::previewAvailable.reset();
}

TEST_F(BetaCardControls, KeepItOnNoThanksAndTheModeRows)
{
    Settings& s = Settings::shared();
    s.setProtectedMode(false);
    // Together with the switch being off, this makes the card ask whether Remote Play should stay
    // on.
    s.setRemoteOffWithGame(true);
    BetaCard& card = BetaCard::shared();
    EXPECT_TRUE(card.keepOnQuestion());

    card.noThanks();
    ASSERT_EQ(events(QStringLiteral("remote_keep_on_answer")).size(), 1);
    // The fallback is the opposite of the expected value, so an event that lacks "keep" fails too.
    // The check after keepItOn() does the same the other way round.
    EXPECT_FALSE(events(QStringLiteral("remote_keep_on_answer")).last().value(QStringLiteral("props")).toObject()
                     .value(QStringLiteral("keep")).toBool(true));
    EXPECT_TRUE(s.askedKeepRemoteOn());
    EXPECT_FALSE(s.remoteOffWithGame());
    EXPECT_FALSE(card.keepOnQuestion());
    // Answering clears the record that Remote Play went off with the game, so the title changes
    // from "Turned off with the game" to the general one.
    EXPECT_EQ(card.title(), QStringLiteral("Remote Play is off"));

    // Both values are set back so that the question is open again and can be answered the other
    // way.
    s.setAskedKeepRemoteOn(false);
    s.setRemoteOffWithGame(true);
    card.keepItOn();
    ASSERT_EQ(events(QStringLiteral("remote_keep_on_answer")).size(), 2);
    EXPECT_TRUE(events(QStringLiteral("remote_keep_on_answer")).last().value(QStringLiteral("props")).toObject()
                    .value(QStringLiteral("keep")).toBool(false));
    // One answer has to change four settings: the question is answered, Remote Play is kept on,
    // the mode counts as chosen and the switch is on.
    EXPECT_TRUE(s.askedKeepRemoteOn() && s.keepRemoteOn() && s.remoteModeChosen() && s.protectedMode());
    ASSERT_TRUE(waitFor([&] { return RemoteHelper::shared().running(); }));

    // Mode rows: an event only for a new choice; the choice is marked always.
    const struct {
        bool chosenBefore, keepBefore, always;
        // An event is due when no mode was chosen before or when the choice differs. In the second
        // row keepRemoteOn is already true, but no mode had been chosen, so choosing "always"
        // still counts as new.
        bool event;
    } cases[] = {
        {false, false, false, true}, {false, true, true, true}, {true, false, true, true},
        {true, true, false, true},   {true, true, true, false}, {true, false, false, false},
    };
    // Counts events over all rows and runs 1, 2, 3, 4, 4, 4. Starting at 0 also means that
    // keepItOn() above must not have sent a remote_mode_chosen event, although it chose a mode.
    int expected = 0;
    for (const auto& c : cases) {
        s.setRemoteModeChosen(c.chosenBefore);
        s.setKeepRemoteOn(c.keepBefore);
        card.chooseMode(c.always);
        expected += c.event ? 1 : 0;
        const auto chosen = events(QStringLiteral("remote_mode_chosen"));
        ASSERT_EQ(chosen.size(), expected) << c.chosenBefore << c.keepBefore << c.always;
        if (c.event) {
            const QJsonObject props = chosen.last().value(QStringLiteral("props")).toObject();
            EXPECT_EQ(props.value(QStringLiteral("mode")).toString(), c.always ? QStringLiteral("always") : QStringLiteral("game"));
            EXPECT_EQ(props.value(QStringLiteral("from")).toString(), QStringLiteral("card"));
        }
        EXPECT_EQ(s.keepRemoteOn(), c.always);
        EXPECT_TRUE(s.remoteModeChosen());
    }
}

TEST_F(BetaCardControls, ReportAProblemOpensTheSupportFormForRemotePlay)
{
    BetaCard::shared().reportProblem();
    EXPECT_TRUE(SupportSender::shared().shownFromRemote());
    // The form keeps separate flags for being opened from Remote Play and from elsewhere; only the
    // first may be set.
    EXPECT_FALSE(SupportSender::shared().shown());
    EXPECT_EQ(SupportSender::shared().message(), QStringLiteral("Remote Play: "));
}

TEST_F(BetaCardControls, OnlyThePageAddressOpens)
{
    const QString record = root() + QStringLiteral("/desktop.log");
    // Starts without an earlier record, so what is read below comes from this test's calls alone.
    QFile::remove(record);
    EXPECT_TRUE(BetaCard::shared().openLink(QStringLiteral("https://remote.example.test")));
    EXPECT_FALSE(BetaCard::shared().openLink(QStringLiteral("https://elsewhere.example")));
    EXPECT_FALSE(BetaCard::shared().openLink(QStringLiteral("file:///etc/passwd")));
    // The return values alone would not show whether a refused address was opened anyway, so the
    // record of opened addresses is read as well.
    const QString recorded = QString::fromUtf8(kit::readFile(record));
    EXPECT_TRUE(recorded.contains(QStringLiteral("https://remote.example.test")));
    EXPECT_FALSE(recorded.contains(QStringLiteral("elsewhere")));
}

// ---- a first use with the helper stand-in ----

TEST_F(BetaCardControls, FromTheSwitchToAConnectedDevice)
{
    // The ready screen, switch off, a Mac that was never approved.
    Settings::shared().setProtectedMode(false);
    Engine::shared().setPhase(Phase::Kind::ready);
    writeScript("out [1] remote: enter this Mac's number there: 482913\n"
                "sleep 300\n"
                "out [2] remote: this Mac is approved\n"
                "wait\n");
    BetaCard& card = BetaCard::shared();
    EXPECT_EQ(card.stateText(), QStringLiteral("off"));

    // The card itself on screen, as the launcher shows it.
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    Fonts::useFolder(kit::bundleDir() + QStringLiteral("/Contents/Resources/fonts"));
    QQmlComponent component(Views::engine());
    component.setData("import QtQuick\nimport Corvelle\nimport Corvelle.Models\n"
                      "Rectangle { width: 560; height: card.height + 40; color: Theme.bg\n"
                      "  BetaCard { id: card; x: 40; y: 20; width: 480 } }",
                      QUrl(QStringLiteral("qrc:/Corvelle/Views/FlowHarness.qml")));
    // This pointer owns the item. setParentItem() below only places it in the window's scene and
    // does not hand over ownership.
    std::unique_ptr<QQuickItem> view(qobject_cast<QQuickItem*>(component.create()));
    ASSERT_TRUE(view) << component.errorString().toStdString();
    auto window = std::make_unique<QQuickWindow>();
    window->setColor(Theme::bg());
    window->resize(560, 620);   // room for the card's tallest state
    view->setParentItem(window->contentItem());
    window->show();

    // What the card shows at each change, in order, and how it looks then.
    QStringList seen;
    QList<QImage> pictures;
    const auto note = [&] {
        QString s = card.stateText();
        // The setup state is split by its number, so that waiting for it and having it count as
        // two entries. The text after ": " in the third step is taken, giving "setUp …" first and
        // "setUp 482913" later.
        if (s == QLatin1String("setUp"))
            s += QLatin1Char(' ') + card.steps().value(2).toMap().value(QStringLiteral("text")).toString().section(
                                        QStringLiteral(": "), 1);
        // The signal may come without a new state, so an entry is added only when the text differs
        // from the last one. The picture is taken in the same step, which keeps both lists in line
        // by index.
        if (seen.isEmpty() || seen.last() != s) {
            seen << s;
            pictures << window->grabWindow();
        }
    };
    // Connected before anything changes, so the list begins with the first new state and "off" is
    // not in it. The handler refers to local variables while the card is shared and lives on, so
    // it has to be disconnected before the test ends.
    QObject::connect(&card, &BetaCard::changed, &card, note);

    // The Play button's side button: the switch on, the helper started by
    // the player; the ticket is held, so the card says it is starting.
    gate.hold = true;
    // The gate is already held at this point, so the helper cannot get past its request and the
    // card stays at starting long enough to be checked.
    Settings::shared().setProtectedMode(true);
    RemoteHelper::shared().startByPlayer();
    EXPECT_EQ(card.stateText(), QStringLiteral("starting"));
    EXPECT_EQ(card.qrSide(), 96);
    gate.open();
    // The two setup entries pass during this wait and are collected by the handler; only the end
    // of that stretch is awaited here.
    ASSERT_TRUE(waitFor([&] { return card.stateText() == QLatin1String("ready"); }));
    EXPECT_EQ(card.qrSide(), 96);

    // A device connects: the flag file is fresh at the next look.
    touchFlag(0);
    // The test's clock is moved on by one second, so that the next look at the flag file comes due
    // without a real wait.
    clock->advance(std::chrono::milliseconds(1000));
    ASSERT_TRUE(waitFor([&] { return card.stateText() == QLatin1String("connected"); }));
    EXPECT_EQ(card.qrSide(), 0);
    EXPECT_EQ(card.dotColor(), QColor::fromRgbF(0.2f, 0.78f, 0.35f));
    QObject::disconnect(&card, &BetaCard::changed, &card, nullptr);

    // Checks the order and that no state is skipped or comes back: a flicker from ready to
    // starting, for example, would add an entry.
    EXPECT_EQ(seen, (QStringList{"starting", "setUp …", "setUp 482913", "ready", "connected"})) << seen.join(" | ").toStdString();
    // When this variable names a folder, the pictures are saved there; otherwise they are only
    // checked for not being null.
    const QString shots = qEnvironmentVariable("CORVELLE_VIEW_SHOTS");
    for (qsizetype i = 0; i < pictures.size(); ++i) {
        EXPECT_FALSE(pictures[i].isNull());
        // The position in the name keeps the two setup pictures apart: they become
        // flow-2-setUp.png and flow-3-setUp.png, because only the part before the blank is used.
        if (!shots.isEmpty() && i < seen.size())
            pictures[i].save(QStringLiteral("%1/flow-%2-%3.png").arg(shots).arg(i + 1).arg(seen[i].section(QLatin1Char(' '), 0, 0)));
    }
    // The script ends in a wait, so the helper has to be stopped explicitly.
    RemoteHelper::shared().stop();
    // The item goes before the window whose scene it sits in, and both go before the reset of
    // Views, whose engine created the item.
    view.reset();
    window.reset();
    Views::resetForTests();
}
