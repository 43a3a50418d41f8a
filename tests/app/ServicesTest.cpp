// The neighbouring services the engine and the start-up call: the link
// relay's files and registry text, the updater's version rule, the review
// prompt's decision and counters, the Remote Play controller's least
// behaviour, the keep-awake hold and the display description.

#include "tests/app/AppFixture.h"

#include "tests/kit/Coro.h"
#include "Engine/Engine.h"
#include "tests/kit/Kit.h"
#include "tests/kit/PrivateSystemBus.h"
#include "Watchers/LinkDoor.h"
#include "RemoteBeta/RemoteHelper.h"
#include "Updates/ReviewPrompt.h"
#include "Settings.h"
#include "RemoteBeta/StayAwake.h"
#include "Updates/Updater.h"
#include "Watchers/WindowTrace.h"

#include <QFile>
#include <QRegularExpression>

#include <csignal>

using namespace apptest;

namespace {
// Each test starts from freshStart() and then drives process-wide objects such as the updater, the
// review prompt and the remote helper, so what one step leaves behind is what the next step meets.
// Inputs go in through stored settings, environment variables and files under the test's own
// folders. Results are read back from the objects themselves, from the log messages and from the
// files written. Where an answer comes over the bus, the test spins the event loop until it
// arrives. A test that sets an environment variable or previews a running helper undoes that
// itself at its end.
class Services : public ::testing::Test {
protected:
    void SetUp() override { freshStart(); }
};
} // namespace

TEST_F(Services, LinkDoorRegistryTextIsExact)
{
    // Two layers of escaping meet here: a registry file doubles each backslash inside a value, and
    // the C++ literal doubles it again. Four backslashes in the source are thus two in the file
    // and one in the path Windows sees. The quotes around the program and around %1 belong to the
    // command, so they are escaped in both layers as well.
    const QString on = QStringLiteral(
        "[HKEY_CLASSES_ROOT\\http\\shell\\open\\command]\r\n"
        "@=\"\\\"C:\\\\mtgo-tools\\\\LinkDoor.exe\\\" \\\"%1\\\"\"\r\n"
        "\r\n"
        "[HKEY_CLASSES_ROOT\\https\\shell\\open\\command]\r\n"
        "@=\"\\\"C:\\\\mtgo-tools\\\\LinkDoor.exe\\\" \\\"%1\\\"\"\r\n");
    EXPECT_EQ(LinkDoor::registry(true), on);
    // The off text is made from the on text, so the two may differ in the program path alone. The
    // replacement covers both the http and the https key.
    QString off = on;
    off.replace(QStringLiteral("C:\\\\mtgo-tools\\\\LinkDoor.exe"),
                QStringLiteral("C:\\\\windows\\\\system32\\\\winebrowser.exe"));
    EXPECT_EQ(LinkDoor::registry(false), off);
    // The value line as the registry file holds it, byte for byte.
    EXPECT_TRUE(on.contains(QStringLiteral(R"(@="\"C:\\mtgo-tools\\LinkDoor.exe\" \"%1\"")")));
}

TEST_F(Services, LinkDoorLocationsFollowThePrefix)
{
    EXPECT_EQ(LinkDoor::marker(), support() + QStringLiteral("/prefix/.corvelle-linkdoor"));
    // Wine's drive_c is the C: drive, so this folder lies under the same C:\mtgo-tools that the
    // registry text names.
    EXPECT_EQ(LinkDoor::dir(), support() + QStringLiteral("/prefix/drive_c/mtgo-tools/links"));
    // Unlike the marker and the links folder, this flag lies outside the prefix.
    EXPECT_EQ(LinkDoor::ipadFlag(), support() + QStringLiteral("/ipad-connected"));
}

TEST_F(Services, PhaseFileIsReplacedWholeAndNeverThroughALink)
{
    // A link standing at the file's place is replaced, its target untouched.
    const QString target = root() + QStringLiteral("/victim");
    kit::writeFile(target, "keep");
    ASSERT_TRUE(QFile::link(target, support() + QStringLiteral("/game-phase")));
    LinkDoor::notePhase(QStringLiteral("installing"));
    kit::spin(20);
    // Opening the path for writing would have followed the link and overwritten "keep" with the
    // phase.
    EXPECT_EQ(kit::readFile(target), "keep");
    EXPECT_EQ(kit::readFile(support() + QStringLiteral("/game-phase")), "installing");
    // isFile() follows links and would also hold for a link to a file, so the link test on the
    // next line is needed too.
    EXPECT_TRUE(QFileInfo(support() + QStringLiteral("/game-phase")).isFile());
    EXPECT_FALSE(QFileInfo(support() + QStringLiteral("/game-phase")).isSymLink());
    // No temporary file is left behind.
    EXPECT_EQ(QDir(support()).entryList(QDir::Files | QDir::Hidden | QDir::System).size(), 1);
}

// Digits compare as whole numbers, so 1.10 is above 1.9 and 1.02 equals 1.2. When one version only
// continues the other, the longer one is greater: 1.2.0 is above 1.2. The last row has runs too
// long for a 64-bit integer; the run of nines is one digit shorter than its rival and so must
// still come out smaller, although its first digit is larger.
TEST(UpdaterVersions, NumericRunsCompareByValue)
{
    const struct {
        const char* a;
        const char* b;
        int order;
    } cases[] = {
        {"1.10", "1.9", 1},  {"1.2.0", "1.2", 1}, {"1.02", "1.2", 0},  {"1.2", "1.2", 0},
        {"2", "10", -1},     {"1.0.0", "1.0.1", -1}, {"1.0a", "1.0b", -1}, {"", "0", -1},
        {"1.0000000000000000000001", "1.1", 0},   {"1.99999999999999999999", "1.100000000000000000000", -1},
    };
    for (const auto& c : cases) {
        const int got = Updater::compareVersions(QLatin1String(c.a), QLatin1String(c.b));
        // Only the sign of the result is the contract, so it is reduced to -1, 0 or 1 before
        // comparing.
        EXPECT_EQ((got > 0) - (got < 0), c.order) << c.a << " vs " << c.b;
        // Swapping the arguments must flip the sign, and equal versions must stay equal both ways.
        const int back = Updater::compareVersions(QLatin1String(c.b), QLatin1String(c.a));
        EXPECT_EQ((back > 0) - (back < 0), -c.order) << c.b << " vs " << c.a;
    }
}

TEST_F(Services, MustUpdateFromStoredMinimumOrRequiredSimulation)
{
    // The test bundle runs version 1.0.0.
    EXPECT_FALSE(Updater::shared().mustUpdate());
    // 1.0.10 is above 1.0.0 because 10 is compared with 0 as a number. The value is stored before
    // the reset, so that the updater asked afterwards works from it.
    userDefaults().setValue(QStringLiteral("requiredMinVersion"), QStringLiteral("1.0.10"));
    Updater::resetForTests();
    EXPECT_TRUE(Updater::shared().mustUpdate());
    EXPECT_EQ(Updater::shared().minVersion().value_or(QString()), QStringLiteral("1.0.10"));
    // The running 1.0.0 continues 1.0 and so counts as newer, which satisfies this minimum.
    userDefaults().setValue(QStringLiteral("requiredMinVersion"), QStringLiteral("1.0"));
    Updater::resetForTests();
    EXPECT_FALSE(Updater::shared().mustUpdate());

    // Without a feed a check sends nothing and changes nothing; the
    // simulation alone makes the update required.
    ASSERT_TRUE(kit::await(Updater::shared().simulate(Updater::Simulation::required)));
    EXPECT_TRUE(Updater::shared().mustUpdate());
    EXPECT_FALSE(Updater::shared().available().has_value());
    EXPECT_EQ(Updater::shared().state().text(), QStringLiteral("idle"));
    // The simulated requirement must not stick: taking it back is enough, without another reset.
    ASSERT_TRUE(kit::await(Updater::shared().simulate(Updater::Simulation::none)));
    EXPECT_FALSE(Updater::shared().mustUpdate());
    EXPECT_TRUE(logMessages().isEmpty());
}

TEST_F(Services, PlayIsRefusedWhileAnUpdateIsRequired)
{
    ASSERT_TRUE(kit::await(Updater::shared().simulate(Updater::Simulation::required)));
    Engine::shared().play();
    // There is no wait after play(), so the refusal has to be logged before the call returns.
    EXPECT_TRUE(logMessages().contains(QStringLiteral("launch: refused, a launcher update is required")));
    EXPECT_TRUE(kit::readFile(root() + QStringLiteral("/desktop.log")).startsWith("badge"));
}

TEST_F(Services, UpdaterStateText)
{
    using K = Updater::State::Kind;
    // The extra parentheses keep the preprocessor from splitting the macro's arguments at the
    // commas inside the braces. The number or message appears in the text only for the kinds that
    // carry one.
    EXPECT_EQ((Updater::State{K::downloading, 0.5, {}}).text(), QStringLiteral("downloading(0.5)"));
    EXPECT_EQ((Updater::State{K::failed, 0, QStringLiteral("no disk")}).text(), QStringLiteral("failed(no disk)"));
    EXPECT_EQ((Updater::State{K::installing, 0, {}}).text(), QStringLiteral("installing"));
}

TEST_F(Services, ReviewPromptAsksOnlyWhenEveryThresholdIsMet)
{
    // The limits are inclusive: 600 seconds in this session, 18000 seconds played in all and 5
    // launches. Each refused row misses just one condition, mostly by a single unit. A next launch
    // of 6 refuses the fifth launch and admits the sixth. A session length that is not a number
    // must also refuse, though it compares false with everything.
    const struct {
        double session;
        double played;
        int launches;
        int nextLaunch;
        bool done;
        bool shows;
    } cases[] = {
        {600, 18000, 5, 0, false, true},    {599, 18000, 5, 0, false, false}, {600, 17999, 5, 0, false, false},
        {600, 18000, 4, 0, false, false},   {600, 18000, 5, 6, false, false}, {600, 18000, 6, 6, false, true},
        {600, 18000, 5, 0, true, false},    {qQNaN(), 18000, 5, 0, false, false},
    };
    for (const auto& c : cases) {
        // Without a new start for each row, the prompt shown by the first row would still be up
        // when the second expects none.
        freshStart();
        Engine::shared().setPlaySeconds(c.played);
        userDefaults().setValue(QStringLiteral("reviewLaunches"), c.launches);
        userDefaults().setValue(QStringLiteral("reviewNextLaunch"), c.nextLaunch);
        userDefaults().setValue(QStringLiteral("reviewDone"), c.done);
        ReviewPrompt::shared().gameEnded(c.session);
        EXPECT_EQ(ReviewPrompt::shared().shown(), c.shows)
            << c.session << " s, " << c.played << " played, " << c.launches << " launches";
    }
}

TEST_F(Services, ReviewPromptEnvironmentOverridesEveryRule)
{
    userDefaults().setValue(QStringLiteral("reviewDone"), true);
    // A session of 10 seconds and a finished review would both refuse by the normal rules. The
    // value "1" overrides them; "yes" does not.
    qputenv("MTGO_REVIEW_PROMPT", "yes");
    ReviewPrompt::shared().gameEnded(10);
    EXPECT_FALSE(ReviewPrompt::shared().shown());
    qputenv("MTGO_REVIEW_PROMPT", "1");
    ReviewPrompt::shared().gameEnded(10);
    EXPECT_TRUE(ReviewPrompt::shared().shown());
    // The environment belongs to the whole process and would force the prompt in later tests.
    qunsetenv("MTGO_REVIEW_PROMPT");
}

TEST_F(Services, ReviewPromptPostponesTwiceThenNeverAsksAgain)
{
    ReviewPrompt& prompt = ReviewPrompt::shared();
    for (int i = 0; i < 7; ++i)
        prompt.noteGameStarted();
    EXPECT_EQ(userDefaults().value(QStringLiteral("reviewLaunches")).toInt(), 7);
    Engine::shared().setPlaySeconds(20000);
    prompt.gameEnded(700);
    ASSERT_TRUE(prompt.shown());
    // Closing the sheet on the question counts as "not now".
    prompt.sheetDismissed();
    EXPECT_FALSE(prompt.shown());
    // Putting the question off moves it five launches on: 7 launches so far plus 5 gives 12.
    EXPECT_EQ(userDefaults().value(QStringLiteral("reviewNextLaunch")).toInt(), 12);
    EXPECT_EQ(userDefaults().value(QStringLiteral("reviewAsks")).toInt(), 1);
    // The count is still 7, below 12, so an equally long session brings no prompt.
    prompt.gameEnded(700);
    EXPECT_FALSE(prompt.shown());
    // Five more starts bring the count to exactly 12, which is enough to ask again.
    for (int i = 0; i < 5; ++i)
        prompt.noteGameStarted();
    prompt.gameEnded(700);
    ASSERT_TRUE(prompt.shown());
    prompt.notNow();
    // The second postponement ends the asking for good instead of setting another launch.
    EXPECT_TRUE(userDefaults().value(QStringLiteral("reviewDone")).toBool());
    // Dismissing after a handled close counts nothing more.
    prompt.sheetDismissed();
    EXPECT_EQ(userDefaults().value(QStringLiteral("reviewAsks")).toInt(), 2);
}

TEST_F(Services, ReviewPromptRatingsAndSending)
{
    ReviewPrompt& prompt = ReviewPrompt::shared();
    prompt.rate(3);
    EXPECT_EQ(prompt.step(), ReviewPrompt::Step::unhappy);
    // The rating alone marks the review as done, before any text is written or sent.
    EXPECT_TRUE(userDefaults().value(QStringLiteral("reviewDone")).toBool());
    prompt.rerate(2);
    EXPECT_EQ(prompt.step(), ReviewPrompt::Step::unhappy);
    // A better second rating leads out of the unhappy step, while the 2 before it stayed there.
    prompt.rerate(5);
    EXPECT_EQ(prompt.step(), ReviewPrompt::Step::happy);

    // Blank text sends nothing; real text fails plainly, never "sent".
    prompt.setReviewText(QStringLiteral(" \n\t "));
    prompt.sendReview();
    EXPECT_EQ(prompt.sending().kind, ReviewPrompt::Sending::Kind::idle);
    prompt.setReviewText(QStringLiteral("Too slow"));
    prompt.sendReview();
    EXPECT_EQ(prompt.sending().kind, ReviewPrompt::Sending::Kind::failed);
    EXPECT_EQ(prompt.sending().message, QStringLiteral("Sending is not available in this build."));
    // The text survives the failure, so the player does not lose what was written.
    EXPECT_EQ(prompt.reviewText(), QStringLiteral("Too slow"));
}

TEST_F(Services, RemoteHelperStartsNothingAndSaysWhy)
{
    RemoteHelper& helper = RemoteHelper::shared();
    EXPECT_FALSE(helper.approvedBefore());
    userDefaults().setValue(QStringLiteral("remoteApproved"), true);
    EXPECT_TRUE(helper.approvedBefore());

    // The wait succeeding means only that the start came to an end; the checks below show that it
    // left nothing running.
    ASSERT_TRUE(kit::await(helper.start(true)));
    EXPECT_FALSE(helper.running());
    EXPECT_EQ(helper.noteText(), QStringLiteral("Remote Play isn't included in this build."));
    EXPECT_FALSE(helper.showOnMac());

    // A stop clears the files the helper shares with the launcher.
    kit::writeFile(RemoteHelper::ticketFile(), "ticket");
    kit::writeFile(RemoteHelper::stopReasonFile(), "player");
    // The files must go even though no helper was running when the stop came.
    helper.stop(QStringLiteral("game"));
    EXPECT_FALSE(QFile::exists(RemoteHelper::ticketFile()));
    EXPECT_FALSE(QFile::exists(RemoteHelper::stopReasonFile()));
    EXPECT_FALSE(helper.running());
}

namespace {
// The tests count log entries equal to these texts, so they must match the logged lines exactly.
const QString kAwake = QStringLiteral("remote play: the Mac stays awake while Remote Play is on");
const QString kMaySleep = QStringLiteral("remote play: the Mac may sleep again");

// The Remote Play switch on and kept on, and the helper running: a hold is
// wanted.
void wantHold()
{
    Settings::shared().setProtectedMode(true);
    Settings::shared().setKeepRemoteOn(true);
    RemoteHelper::shared().preview(true, std::nullopt, false, false, false);
}
} // namespace

TEST_F(Services, StayAwakeCountsAHoldFromItsGrantAndLogsALostOneOnce)
{
    kit::LogindStandIn logind(systemBusAddress());
    ASSERT_TRUE(logind.ok());
    StayAwake::update();
    kit::spin(0);
    EXPECT_TRUE(logind.calls().isEmpty());   // the helper does not run

    wantHold();
    StayAwake::update();
    // The request is answered over the bus later, and a hold claimed at this point would be
    // claimed before logind agreed.
    EXPECT_FALSE(StayAwake::held());   // asked, not yet granted
    ASSERT_TRUE(kit::spinUntil([] { return StayAwake::held(); }));
    EXPECT_EQ(logMessages().count(kAwake), 1);
    StayAwake::update();   // one hold at most
    kit::spin(0);
    ASSERT_EQ(logind.calls().size(), 1);
    // The four arguments of logind's Inhibit call, joined by bars: what is blocked, who asks, why,
    // and the mode.
    EXPECT_EQ(logind.calls()[0],
              QStringLiteral("idle|Corvelle|Corvelle Remote Play is on: your device can start the game|block"));
    EXPECT_FALSE(logind.released(0));

    // logind lets go: released, said once; the next update asks again.
    logind.letGo(0);
    ASSERT_TRUE(kit::spinUntil([] { return logMessages().count(kMaySleep) == 1; }));
    // Once logind has let go, the state must follow, or the next update would think it still had a
    // hold and not ask.
    EXPECT_FALSE(StayAwake::held());
    StayAwake::update();
    ASSERT_TRUE(kit::spinUntil([] { return StayAwake::held(); }));
    EXPECT_EQ(logMessages().count(kAwake), 2);

    // Not wanted any more: the descriptor is closed.
    Settings::shared().setKeepRemoteOn(false);
    // Changing the setting is not enough for this test; the update is what acts on it.
    StayAwake::update();
    EXPECT_FALSE(StayAwake::held());
    // The hold is dropped here at once, but the other side notices the closed descriptor only
    // later. Index 1 is the second hold, since logind had already let go of the first.
    ASSERT_TRUE(kit::spinUntil([&] { return logind.released(1); }));
    StayAwake::update();
    // One line came from logind letting go and one from this release. The update just before had
    // nothing to release and must add none.
    EXPECT_EQ(logMessages().count(kMaySleep), 2);
    EXPECT_EQ(logMessages().count(kAwake), 2);
    EXPECT_TRUE(logMessages().filter(QStringLiteral("no idle-sleep hold")).isEmpty());
    // The helper is shared, so its previewed running state is taken back.
    RemoteHelper::shared().preview(false, std::nullopt, false, false, false);
}

TEST_F(Services, StayAwakeNeverCountsAHoldTheSystemRefused)
{
    // The text stops at the opening bracket, so it matches whatever reason follows.
    const QString refusal = QStringLiteral("remote play: no idle-sleep hold while Remote Play is on (");
    wantHold();
    // No logind on the bus: no hold, one line.
    StayAwake::update();
    ASSERT_TRUE(kit::spinUntil([&] { return !logMessages().filter(refusal).isEmpty(); }));
    const QString line = logMessages().filter(refusal).first();
    // Either D-Bus error name is accepted for a service that nobody on the bus provides.
    EXPECT_TRUE(line.contains(QStringLiteral("ServiceUnknown")) || line.contains(QStringLiteral("NameHasNoOwner")))
        << line.toStdString();
    EXPECT_FALSE(StayAwake::held());

    // logind refuses: each refusal is dropped, so a later update asks
    // again; the run of refusals stays one line.
    kit::LogindStandIn logind(systemBusAddress());
    ASSERT_TRUE(logind.ok());
    logind.refusing = true;
    // The update runs on every pass of the wait. Three recorded calls show that a refused request
    // does not stay pending and block the next one.
    ASSERT_TRUE(kit::spinUntil(
        [&] {
            StayAwake::update();
            return logind.calls().size() >= 3;
        }));
    kit::spin(0);
    EXPECT_FALSE(StayAwake::held());
    EXPECT_EQ(logMessages().count(kAwake), 0);
    // No hold was ever granted, so there is none whose end could be reported.
    EXPECT_EQ(logMessages().count(kMaySleep), 0);
    // The earlier failure without logind belongs to the same run, so its line is the only one,
    // although the reason has changed since.
    EXPECT_EQ(logMessages().filter(refusal).size(), 1);
    RemoteHelper::shared().preview(false, std::nullopt, false, false, false);
    // Runs after the helper is marked as stopped, so this update finds no hold wanted.
    StayAwake::update();
}

TEST_F(Services, ScreensAreDescribedOnePerLineThenSpaces)
{
    const QStringList lines = WindowTrace::screensDescription();
    // At least one screen line and the closing line about Spaces.
    ASSERT_GE(lines.size(), 2);
    // A line such as "1 (main): Name 0,0 1920x1080 visible 0,25 1920x1055 @2.0x" matches.
    // Positions may be negative, since a screen can lie left of or above the origin; sizes may
    // not.
    EXPECT_TRUE(QRegularExpression(QStringLiteral(R"(^1 \(main\): \S.* -?\d+,-?\d+ \d+x\d+ visible -?\d+,-?\d+ \d+x\d+ @\d+\.\d+x$)"))
                    .match(lines.first())
                    .hasMatch())
        << lines.first().toStdString();
    EXPECT_EQ(lines.last(), QStringLiteral("separate Spaces: on"));
}
