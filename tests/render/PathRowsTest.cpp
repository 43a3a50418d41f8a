// The Remote Play path pictures' table and rule: which copies may draw the
// set (it writes their settings for good), and the shared models' state
// after each row's changes, starting from a store that holds the opposite
// of what the set begins with.

#include "tests/app/AppFixture.h"

#include "Brand.h"
#include "Engine/Engine.h"
#include "Protected/Sandbox.h"
#include "RemoteBeta/RemoteHelper.h"
#include "Render/RenderRun.h"
#include "RemoteBeta/StayAwake.h"
#include "Settings.h"
#include "Views/Remote/BetaCard.h"
#include "Render/PreviewPath.h"
#include "Views/ViewModels.h"
#include "tests/kit/Kit.h"
#include "tests/kit/ScopedEnv.h"

#include <QFile>
#include <QFileInfo>
#include <QSettings>

#include <optional>
#include <string_view>

using namespace apptest;
using Previews::HelperPreview;
using Previews::Shot;

namespace {

// Checks the Remote Play path pictures from three sides: which bundle identifiers may draw them,
// what state each table row leaves, and that sandbox availability can be settled beforehand. The
// models are shared objects and static overrides, so the fixture sets them up before a test and
// puts them back after it. The row test calls preparePath once and then applies the rows in table
// order, each on top of the state left by the last. After each row it compares the models, and the
// card derived from them, with a table of its own.
constexpr char kHost[] = "remote.example.test";
// It fits the rule for local copies, so a test that doesn't write another identifier runs as a
// copy that may draw.
const QString kTestIdentifier = QStringLiteral("local.corvelle.tests");

// The test bundle's Info.plist with this identifier (none: without the key).
void writeInfo(const std::optional<QString>& identifier)
{
    QByteArray plist = "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>"
                       "<key>CFBundleDisplayName</key><string>Corvelle</string>"
                       "<key>CFBundleShortVersionString</key><string>1.0.0</string>"
                       "<key>MTGORemoteHost</key><string>" +
                       QByteArray(kHost) + "</string>";
    // A missing key and an empty value are separate cases: nullopt leaves the key out, while an
    // empty QString still writes it with an empty string.
    if (identifier)
        plist += "<key>CFBundleIdentifier</key><string>" + identifier->toHtmlEscaped().toUtf8() + "</string>";
    plist += "</dict></plist>";
    kit::writeFile(root() + QStringLiteral("/Test.app/Contents/Info.plist"), plist);
    // The identifier also names the settings file, so after a new plist both Brand and Settings
    // have to let go of what they held for the old one.
    Brand::resetForTests();
    Settings::resetForTests();
}

class PreviewPath : public ::testing::Test {
protected:
    void SetUp() override
    {
        freshStart();
        writeInfo(kTestIdentifier);
        // An override left by another test would reach the card's battery note.
        StayAwake::previewOnBattery.reset();
        RenderRun::setActive(true);
    }
    void TearDown() override
    {
        RenderRun::setActive(false);
        StayAwake::previewOnBattery.reset();
        RemoteHelper::previewAvailable.reset();
        Sandbox::setActive(false);
        // Back to the fixture's identifier before the fresh start, since the identifier test ends
        // on one that has no store of its own.
        writeInfo(kTestIdentifier);
        freshStart();
    }
};

TEST_F(PreviewPath, OnlyACopyWithALocalIdentifierAndItsOwnStoreMayDraw)
{
    struct Case {
        const char* name;
        std::optional<QString> identifier;
        bool allowed;
    };
    // The allowed names start with lower-case "local." at the very first character. The last two
    // refused names start that way too and fail only because of the slash and the line feed.
    const Case cases[] = {
        {"a local copy", QStringLiteral("local.test"), true},
        {"a local copy, nested", QStringLiteral("local.corvelle.beta-2"), true},
        {"no identifier", std::nullopt, false},
        {"an empty identifier", QString(), false},
        {"the release identifier", QStringLiteral("com.corvelle.launcher"), false},
        {"local without the dot", QStringLiteral("local"), false},
        {"Local in capitals", QStringLiteral("Local.x"), false},
        {"LOCAL in capitals", QStringLiteral("LOCAL.x"), false},
        {"local inside the name", QStringLiteral("com.local.x"), false},
        {"local after a blank", QStringLiteral(" local.x"), false},
        // Would key no store of its own (the settings fall back to the
        // shared default store).
        {"a folder separator", QStringLiteral("local./../com.corvelle.launcher"), false},
        {"a line feed", QStringLiteral("local.x\nsecond"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeInfo(c.identifier);
        // Shows that the identifier came through the plist unchanged, line feed and leading blank
        // included, so a refusal below is down to the rule. A missing key reads as an empty
        // string.
        EXPECT_EQ(Brand::bundleIdentifier(), c.identifier.value_or(QString()));
        EXPECT_EQ(Previews::localIdentifier(c.identifier.value_or(QString())), c.allowed);
        // localIdentifier judges the string it is given, mayRenderPath the copy that is running;
        // for these cases the two have to agree.
        EXPECT_EQ(Previews::mayRenderPath(), c.allowed);
        if (c.allowed) {
            // For "local.test" the file is local.test.conf. The allowed cases all have an
            // identifier, so the optional can be dereferenced here.
            EXPECT_EQ(QFileInfo(userDefaults().fileName()).fileName(), *c.identifier + QStringLiteral(".conf"));
        }
    }
}

TEST_F(PreviewPath, EachRowLeavesTheModelsInItsStep)
{
    // The opposite of the set's starting point: every setting on, approved
    // before, the game running protected, another account.
    Settings& settings = Settings::shared();
    settings.setRemoteModeChosen(true);
    settings.setKeepRemoteOn(true);
    settings.setRemoteOffWithGame(true);
    settings.setAskedKeepRemoteOn(true);
    settings.setProtectedMode(true);
    RemoteHelper::shared().previewApprovedBefore(true);
    Sandbox::setActive(true);
    Engine::shared().setPhase(Phase::Kind::running);
    Engine::shared().setAccountEmail(QStringLiteral("someone.else@example.org"));

    // Each value checked next was set to its opposite above, so a setting that preparePath forgot
    // would show.
    Previews::preparePath();
    EXPECT_FALSE(settings.remoteModeChosen());
    EXPECT_FALSE(settings.keepRemoteOn());
    EXPECT_FALSE(settings.remoteOffWithGame());
    EXPECT_FALSE(settings.askedKeepRemoteOn());
    EXPECT_FALSE(settings.protectedMode());
    EXPECT_TRUE(Engine::shared().phase().is(Phase::Kind::ready));
    EXPECT_EQ(Engine::shared().accountEmail(), Previews::sampleAccountEmail());
    EXPECT_TRUE(Previews::sampleAccountEmail().endsWith(QLatin1String("@example.com")));
    EXPECT_FALSE(RemoteHelper::shared().approvedBefore());
    // Not reset: the rows say when.
    EXPECT_TRUE(Sandbox::active());
    // Switched off by hand, as the first row expects the sandbox to be off.
    Sandbox::setActive(false);

    using P = Phase::Kind;
    using S = BetaCard::State;
    const std::optional<QString> pair = QStringLiteral("123456");
    // A row holds the whole state expected after its changes, not the changes themselves, so
    // values carried over from earlier rows are written out again.
    struct Row {
        const char* file;
        Shot shot;
        // switchOn is compared with protectedMode, the setting behind the card's switch.
        bool switchOn, modeChosen, keepOn, offWithGame, askedKeepOn;
        // Three values: unset up to 5a-ready, true for 5c alone, and false for the other rows from
        // 5b on.
        std::optional<bool> onBattery;
        // Separate from the helper's own approved flag: in 5d approvedBefore is still true while
        // approved is false.
        bool approvedBefore, sandbox;
        P phase;
        HelperPreview helper;
        S card;
        // Expected in the states needsAccess, setUp, starting and ready, and in no other state of
        // this table.
        bool qr;
    };
    // clang-format off
    const Row rows[] = {
        //                                                          on     chosen keep   offW   asked  battery       apprB  sandbox phase        helper: running pair needs approved ipad       card             qr
        {"3-switch-off.png",                     Shot::launcher,          false, false, false, false, false, std::nullopt, false, false, P::ready,   {false, std::nullopt, false, false, false}, S::off,          false},
        {"3a-before-the-request.png",            Shot::screenAccessIntro, false, false, false, false, false, std::nullopt, false, false, P::ready,   {false, std::nullopt, false, false, false}, S::off,          false},
        {"4-needs-screen-access.png",            Shot::launcher,          true,  false, false, false, false, std::nullopt, false, false, P::ready,   {false, std::nullopt, true,  false, false}, S::needsAccess,  true},
        {"5-set-up.png",                         Shot::launcher,          true,  false, false, false, false, std::nullopt, false, false, P::ready,   {true,  pair,         false, false, false}, S::setUp,        true},
        {"4a-starting-first-time.png",           Shot::launcher,          true,  false, false, false, false, std::nullopt, false, false, P::ready,   {false, std::nullopt, false, false, false}, S::starting,     true},
        {"5a-ready.png",                         Shot::launcher,          true,  false, false, false, false, std::nullopt, true,  false, P::ready,   {true,  std::nullopt, false, true,  false}, S::ready,        true},
        {"5b-ready-always.png",                  Shot::launcher,          true,  true,  true,  false, false, false,        true,  false, P::ready,   {true,  std::nullopt, false, true,  false}, S::ready,        true},
        {"5c-ready-always-on-battery.png",       Shot::launcher,          true,  true,  true,  false, false, true,         true,  false, P::ready,   {true,  std::nullopt, false, true,  false}, S::ready,        true},
        {"5d-access-taken-away-later.png",       Shot::launcher,          true,  true,  false, false, false, false,        true,  false, P::ready,   {false, std::nullopt, true,  false, false}, S::needsAccess,  true},
        {"6-playing-ready.png",                  Shot::launcher,          true,  true,  false, false, false, false,        true,  true,  P::running, {true,  std::nullopt, false, true,  false}, S::ready,        true},
        {"7-playing-ipad-connected.png",         Shot::launcher,          true,  true,  false, false, false, false,        true,  true,  P::running, {true,  std::nullopt, false, true,  true},  S::connected,    false},
        {"8-needs-restart.png",                  Shot::launcher,          true,  true,  false, false, false, false,        false, false, P::running, {false, std::nullopt, false, false, false}, S::needsRestart, false},
        {"9-playing-started-without-remote.png", Shot::launcher,          false, true,  false, false, false, false,        false, false, P::running, {false, std::nullopt, false, false, false}, S::offThisGame,  false},
        {"9a-off-with-the-game-ask.png",         Shot::launcher,          false, true,  false, true,  false, false,        true,  false, P::ready,   {false, std::nullopt, false, true,  false}, S::off,          false},
        {"9b-off-with-the-game.png",             Shot::launcher,          false, true,  false, true,  true,  false,        true,  false, P::ready,   {false, std::nullopt, false, true,  false}, S::off,          false},
        {"10-settings-keep-off.png",             Shot::settingsPanel,     false, true,  false, true,  true,  false,        true,  false, P::ready,   {false, std::nullopt, false, true,  false}, S::off,          false},
        {"10a-settings-keep-on.png",             Shot::settingsPanel,     false, true,  true,  true,  true,  false,        true,  false, P::ready,   {false, std::nullopt, false, true,  false}, S::off,          false},
    };
    // clang-format on

    const auto& table = Previews::pathRows();
    // The loop indexes rows by the table's position, so a longer table would read past the end.
    ASSERT_EQ(table.size(), std::size(rows));
    const RemoteHelper& helper = RemoteHelper::shared();
    BetaCard& card = BetaCard::shared();
    // Nothing is reset between rows. 5c turns the battery override to true, for instance, and 5d
    // expects false, so 5d's changes have to undo it. Moving, adding or removing a row can
    // therefore break the rows after it.
    for (size_t i = 0; i < table.size(); ++i) {
        const Row& want = rows[i];
        SCOPED_TRACE(want.file);
        EXPECT_EQ(table[i].file, QLatin1String(want.file));
        EXPECT_EQ(table[i].shot, want.shot);
        // False for one row only, 3a, the picture of the intro.
        EXPECT_EQ(table[i].active(), want.shot != Shot::screenAccessIntro);
        for (const auto& change : table[i].changes)
            Previews::apply(change);

        EXPECT_EQ(settings.protectedMode(), want.switchOn);
        EXPECT_EQ(settings.remoteModeChosen(), want.modeChosen);
        EXPECT_EQ(settings.keepRemoteOn(), want.keepOn);
        EXPECT_EQ(settings.remoteOffWithGame(), want.offWithGame);
        EXPECT_EQ(settings.askedKeepRemoteOn(), want.askedKeepOn);
        // Compares the optionals themselves, so an unset override doesn't pass for false.
        EXPECT_EQ(StayAwake::previewOnBattery, want.onBattery);
        EXPECT_EQ(helper.approvedBefore(), want.approvedBefore);
        EXPECT_EQ(Sandbox::active(), want.sandbox);
        EXPECT_TRUE(Engine::shared().phase().is(want.phase)) << Engine::shared().phaseName().toStdString();
        // The order has to follow HelperPreview's fields. Four of the five are bools, so two
        // swapped values would still compile.
        const HelperPreview now{helper.running(), helper.pairNumber(), helper.needsScreenAccess(), helper.approved(),
                                helper.ipadConnected()};
        EXPECT_EQ(now, want.helper);
        EXPECT_EQ(Engine::shared().accountEmail(), Previews::sampleAccountEmail());

        // The card follows at once, without waiting for a queued notice.
        EXPECT_EQ(card.stateText(), BetaCard::stateName(want.card));
        EXPECT_EQ(card.qrText(), want.qr ? QStringLiteral("https://") + QLatin1String(kHost) : QString());
        // The string_view makes this compare the text; two plain char pointers would be compared
        // by address. 5b differs from 5c only in the battery value, so the note has to follow that
        // value.
        EXPECT_EQ(card.batteryNote(), want.file == std::string_view("5c-ready-always-on-battery.png"));
    }
    // What the set leaves in the copy's store for good.
    userDefaults().sync();
    // Reads the stored keys by name instead of asking Settings. The values are those of the last
    // row, 10a: keep on, switch off, approved before. A missing protectedMode key would read as
    // false too.
    QSettings stored(userDefaults().fileName(), QSettings::IniFormat);
    EXPECT_EQ(stored.value(QStringLiteral("keepRemoteOn")).toBool(), true);
    EXPECT_EQ(stored.value(QStringLiteral("protectedMode")).toBool(), false);
    EXPECT_EQ(stored.value(QStringLiteral("remoteApproved")).toBool(), true);
}

TEST_F(PreviewPath, WhetherTheSandboxCanRunIsKnownBeforeTheFirstPicture)
{
    // A launcher window asks after its first frame; the pictures have none
    // and ask before they begin, and the side button follows the answer.
    const QString profile = root() + QStringLiteral("/wine.sb");
    // The profile is there in both cases, so the program is the only thing that differs.
    kit::writeFile(profile, "(version 1)\n");
    kit::ScopedEnv profileVariable("CORVELLE_SANDBOX_PROFILE", QFile::encodeName(profile));
    const struct {
        const char* what;
        bool program;   // a sandbox program that starts
    } cases[] = {{"the sandbox starts", true}, {"no sandbox program", false}};
    // The case with the program runs first, so the second also shows that a new check replaces an
    // earlier yes.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const QString program = tools().path() + QStringLiteral("/sandbox-exec");
        // Removed first, so that only this case decides whether the program is there.
        QFile::remove(program);
        if (c.program)
            tools().add(QStringLiteral("sandbox-exec"));
        // The answer has to be in place when the call returns: available() is read right after it,
        // with no wait in between.
        SandboxBridge::shared().checkAvailableNow();
        EXPECT_EQ(SandboxBridge::shared().available(), c.program);
    }
}

} // namespace
