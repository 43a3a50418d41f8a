/*
 * Checks how settings are read from a store file, written back and announced by signals, and how
 * the chosen engine decides the paths and environment given to scripts and Wine. Data goes two
 * ways: writeStore() puts raw text in the file for the typed getters to read, or setters are
 * called and the outcome is looked up in userDefaults() or in Settings after a reset. Reading the
 * store anew takes Settings::resetForTests() followed by a new call of Settings::shared(). The
 * fixture empties the store around each test, and the tests that depend on the host's architecture
 * run their bodies in a child process.
 */
#include "tests/services/ServicesFixture.h"

#include "tests/kit/Kit.h"
#include "Paths.h"
#include "Settings.h"
#include "Shell.h"

#include <QCoreApplication>
#include <QFile>

using namespace services;

namespace {

// The store lies in the private XDG_CONFIG_HOME. The name must be the one userDefaults() uses:
// otherwise writeStore() would feed nobody, and the check that a first start leaves no file would
// prove nothing.
QString storeFile()
{
    return configDir() + QStringLiteral("/com.corvelle.test.conf");
}

// Writes the store as another program (or an older launcher) left it.
void writeStore(const QByteArray& iniBody)
{
    // Qt keeps a parsed store until its size or time changes, and two writes
    // close together share a time: every version written here is longer
    // than the one before.
    static qsizetype lastSize = 0;
    // The filler key comes last and without a line end, so that padding lengthens its value and no
    // setting's. A body that isn't empty must end with a line end itself, or the filler would
    // become part of its last value.
    QByteArray text = "[General]\n" + iniBody + "zz=v";
    // Makes the text at least one byte longer than the last file. With lastSize 40 and a text of
    // 30 bytes, 11 bytes are added, giving 41, and the line end makes 42. An equal size also needs
    // padding, hence <= and not <.
    if (text.size() <= lastSize)
        text += QByteArray(lastSize - text.size() + 1, 'v');
    text += '\n';
    // Counts the final line end too, so it is the size on disk. Being static, it also carries over
    // from one test to the next in the same process.
    lastSize = text.size();
    kit::writeFile(storeFile(), text);
    Settings::resetForTests();
}

// Counts the change signals through which other parts follow a setting:
// one per assignment, also when the value stays the same.
struct Signals {
    // The lambdas hold this, so the object must stay where it was built; its QObject member
    // already rules out copying. Assignments made before construction aren't counted.
    explicit Signals(Settings& s)
    {
        QObject::connect(&s, &Settings::protectedModeChanged, &context, [this] { ++protectedMode; });
        QObject::connect(&s, &Settings::keepRemoteOnChanged, &context, [this] { ++keepRemoteOn; });
        QObject::connect(&s, &Settings::shareUsageChanged, &context, [this, &s] {
            ++shareUsage;
            // Read inside the signal, not afterwards: this shows that the new value is already in
            // place when followers hear of it.
            sharedWhenSignalled << s.shareUsage();
        });
    }
    // Receiver of the connections: they end with this object, so a later signal cannot reach
    // counters that are gone.
    QObject context;
    int protectedMode = 0;
    int keepRemoteOn = 0;
    int shareUsage = 0;
    QList<bool> sharedWhenSignalled;
};

} // namespace

using SettingsTest = ServicesTest;

TEST_F(SettingsTest, FirstStartReadsTheFallbacksAndWritesNothing)
{
    Settings& s = Settings::shared();
    EXPECT_EQ(s.display(), DisplayMode::large);
    EXPECT_EQ(s.render(), RenderMode::software);
    EXPECT_EQ(s.enginePreference(), WineEngine::arm64);
    // The getters run while the table is built. On failure the index names the entry, counted from
    // 0: "value 3" is quitWithGame.
    const std::pair<bool, bool> bools[] = {
        {s.sound(), true}, {s.cmdAsCtrl(), true}, {s.showLauncher(), true}, {s.quitWithGame(), false},
        {s.protectedMode(), false}, {s.keepRemoteOn(), false}, {s.remoteModeChosen(), false},
        {s.remoteOffWithGame(), false}, {s.askedKeepRemoteOn(), false}, {s.autoRestartOnFreeze(), true},
        {s.showAdvanced(), false}, {s.autoConfirmInstall(), true}, {s.longSessionWarning(), true},
        {s.showPlayTime(), true}, {s.rememberWindow(), true}, {s.keepAwake(), true},
        {s.lowMemoryWarning(), true}, {s.shareUsage(), true}, {s.allowClientFileFixes(), false},
        {s.detailedLogs(), false},
    };
    for (size_t i = 0; i < std::size(bools); ++i)
        EXPECT_EQ(bools[i].first, bools[i].second) << "value " << i;
    // The fallback for showPlayTime is true, yet nobody has chosen it; play time counts as wanted
    // only after an explicit choice.
    EXPECT_FALSE(s.playTimeWanted());
    EXPECT_TRUE(s.showPlayTime());
    // Registered fallbacks are never stored.
    EXPECT_TRUE(userDefaults().allKeys().isEmpty());
    EXPECT_FALSE(QFile::exists(storeFile()));
}

// Names differing in case, empty values and values of another type give the fallback, not an error
// or the nearest match.
TEST_F(SettingsTest, EnumerationsMapByExactRawValue)
{
    struct Case {
        QByteArray stored;
        DisplayMode display;
        RenderMode render;
        WineEngine engine;
    };
    const Case cases[] = {
        {"display=standard\nrender=gl\nengine=rosetta\n", DisplayMode::standard, RenderMode::gl, WineEngine::rosetta},
        {"display=sharp\nrender=vulkan\nengine=arm64\n", DisplayMode::sharp, RenderMode::vulkan, WineEngine::arm64},
        {"display=Standard\nrender=GL\nengine=Rosetta\n", DisplayMode::large, RenderMode::software, WineEngine::arm64},
        {"display=SHARP\nrender=Vulkan\nengine=ROSETTA\n", DisplayMode::large, RenderMode::software, WineEngine::arm64},
        {"display=\nrender=\nengine=\n", DisplayMode::large, RenderMode::software, WineEngine::arm64},
        // Not texts at all: a list, a number.
        {"display=a, b\nrender=@Variant(\\0\\0\\0\\x2\\0\\0\\0\\x5)\nengine=x, rosetta\n", DisplayMode::large,
         RenderMode::software, WineEngine::arm64},
    };
    // Each pass replaces the whole file, so nothing from the case before can answer for this one.
    // Settings::shared() is asked for after the write for the same reason.
    for (const Case& c : cases) {
        writeStore(c.stored);
        Settings& s = Settings::shared();
        EXPECT_EQ(s.display(), c.display) << c.stored.constData();
        EXPECT_EQ(s.render(), c.render) << c.stored.constData();
        EXPECT_EQ(s.enginePreference(), c.engine) << c.stored.constData();
    }
}

// The same text goes to two keys with opposite fallbacks, sound (true) and protectedMode (false),
// so a getter that fell back would fail on one of them. "banana" must turn sound off, and "2" must
// turn protectedMode on.
TEST_F(SettingsTest, BoolsReadLikeTheMacUserDefaults)
{
    // A stored value wins over the registered fallback, whatever it holds.
    struct Case {
        const char* stored;
        bool expected;
    };
    // Numbers count as true unless they are zero, so "-1" and "1.5" are true and "0.0" is false.
    // Other words, an empty value, a list and "nan" are false.
    const Case cases[] = {
        {"true", true}, {"false", false}, {"YES", true}, {"yes", true}, {"NO", false}, {"1", true}, {"0", false},
        {"2", true}, {"-1", true}, {"0.0", false}, {"1.5", true}, {"banana", false}, {"", false},
        {"a, b", false}, {"nan", false}, {"@Variant(\\0\\0\\0\\x1\\x1)", true},
    };
    for (const Case& c : cases) {
        writeStore(QByteArray("sound=") + c.stored + "\nprotectedMode=" + c.stored + "\n");
        EXPECT_EQ(Settings::shared().sound(), c.expected) << "sound=" << c.stored;
        EXPECT_EQ(Settings::shared().protectedMode(), c.expected) << "protectedMode=" << c.stored;
    }
    // A whole file of nonsense reads as a store without values.
    kit::writeFile(storeFile(), QByteArray("\xff\xfe\x00garbage[[[\n=\n", 18));
    Settings::resetForTests();
    EXPECT_TRUE(Settings::shared().sound());
    EXPECT_EQ(Settings::shared().display(), DisplayMode::large);
}

TEST_F(SettingsTest, AssignmentsPersistAndPublishEvenWhenUnchanged)
{
    Settings& s = Settings::shared();
    int changes = 0;
    QObject::connect(&s, &Settings::soundChanged, [&] { ++changes; });
    s.setSound(true);   // the same value: still stored and published
    s.setDisplay(DisplayMode::sharp);
    s.setRender(RenderMode::vulkan);
    s.setEnginePreference(WineEngine::rosetta);
    s.setDetailedLogs(true);
    // One signal for one setSound(), although true was already the fallback; the other setters
    // must not raise this one.
    EXPECT_EQ(changes, 1);
    // An assigned value is stored even when it equals the fallback, unlike a fallback that was
    // merely read. It is stored as a word, the form other programs find in the file.
    EXPECT_EQ(userDefaults().value(QStringLiteral("sound")).toString(), QStringLiteral("true"));
    EXPECT_EQ(userDefaults().value(QStringLiteral("display")).toString(), QStringLiteral("sharp"));

    // Without this reset the getters could answer from memory, and the checks below would not
    // prove that anything was stored.
    Settings::resetForTests();
    Settings& again = Settings::shared();
    EXPECT_TRUE(again.sound());
    EXPECT_EQ(again.display(), DisplayMode::sharp);
    EXPECT_EQ(again.render(), RenderMode::vulkan);
    EXPECT_EQ(again.enginePreference(), WineEngine::rosetta);
    EXPECT_TRUE(again.detailedLogs());
    EXPECT_EQ(again.displayRaw(), QStringLiteral("sharp"));
    // An unknown raw value is ignored on assignment, so vulkan stays. That differs from an unknown
    // value found in the store, which reads as software.
    again.setRenderRaw(QStringLiteral("nonsense"));   // views cannot store a wrong raw value
    EXPECT_EQ(again.render(), RenderMode::vulkan);
}

TEST_F(SettingsTest, ProtectedModeTurnsRemoteOffWithGameOffAndSignalsEveryAssignment)
{
    Settings& s = Settings::shared();
    Signals seen(s);
    s.setRemoteOffWithGame(true);

    // Turning protected mode on clears remoteOffWithGame both in memory and in the store, so the
    // change outlasts a restart.
    s.setProtectedMode(true);
    EXPECT_FALSE(s.remoteOffWithGame());
    EXPECT_EQ(userDefaults().value(QStringLiteral("remoteOffWithGame")).toString(), QStringLiteral("false"));
    EXPECT_EQ(seen.protectedMode, 1);

    // The option can be set again while protected mode is on. Turning protected mode off must then
    // leave it alone: clearing happens on the way in, not on the way out.
    s.setRemoteOffWithGame(true);
    s.setProtectedMode(false);
    EXPECT_TRUE(s.remoteOffWithGame());
    EXPECT_EQ(seen.protectedMode, 2);

    s.setProtectedMode(false);   // unchanged: still signalled
    s.setKeepRemoteOn(true);
    s.setKeepRemoteOn(true);
    EXPECT_EQ(seen.protectedMode, 3);
    EXPECT_EQ(seen.keepRemoteOn, 2);
    EXPECT_EQ(seen.shareUsage, 0);
}

TEST_F(SettingsTest, ShareUsageSignalsEveryAssignmentWithItsValue)
{
    Settings& s = Settings::shared();
    Signals seen(s);
    s.setShareUsage(true);
    s.setShareUsage(false);
    s.setShareUsage(false);
    // The first true equals the fallback and the second false repeats the one before, yet each has
    // its own entry, in order of assignment.
    EXPECT_EQ(seen.sharedWhenSignalled, (QList<bool>{true, false, false}));
    EXPECT_EQ(seen.protectedMode + seen.keepRemoteOn, 0);
}

// playTimeWanted() needs both a recorded choice and the value true. Untouched: shown but not
// chosen, so false. Set to false: chosen but not shown, still false. Set to true: both hold.
TEST_F(SettingsTest, ShowPlayTimeMarksTheChoiceForGood)
{
    Settings& s = Settings::shared();
    EXPECT_FALSE(s.playTimeWanted());
    s.setShowPlayTime(false);
    EXPECT_TRUE(userDefaults().value(QStringLiteral("showPlayTimeChosen")).toBool());
    EXPECT_FALSE(s.playTimeWanted());
    s.setShowPlayTime(true);
    EXPECT_TRUE(s.playTimeWanted());
    EXPECT_TRUE(s.showsPlayTime());
    Settings::resetForTests();
    EXPECT_TRUE(Settings::shared().playTimeWanted());
}

TEST_F(SettingsTest, EnumerationTablesAndTitles)
{
    // The steps are 100, 150 and 200 percent of 96 dpi.
    EXPECT_EQ(DisplayModes::dpi(DisplayMode::standard), 96);
    EXPECT_EQ(DisplayModes::dpi(DisplayMode::sharp), 144);
    EXPECT_EQ(DisplayModes::dpi(DisplayMode::large), 192);
    EXPECT_FALSE(DisplayModes::retina(DisplayMode::standard));
    EXPECT_TRUE(DisplayModes::retina(DisplayMode::large));
    EXPECT_EQ(RenderModes::wineRenderer(RenderMode::software), QStringLiteral("gdi"));
    EXPECT_EQ(RenderModes::wineRenderer(RenderMode::vulkan), QStringLiteral("vulkan"));
    EXPECT_TRUE(RenderModes::hwAccel(RenderMode::gl));
    EXPECT_EQ(RenderModes::title(RenderMode::vulkan), QStringLiteral("Vulkan → Metal (GPU, experimental)"));
    EXPECT_EQ(WineEngines::title(WineEngine::rosetta), QStringLiteral("x86_64 (Rosetta, previous engine)"));
    // The lookup itself reports no match; replacing that with a fallback is left to the reader of
    // the setting.
    EXPECT_EQ(WineEngines::fromRaw(QStringLiteral("Rosetta")), std::nullopt);
    EXPECT_EQ(Defaults::display, DisplayMode::large);
    EXPECT_EQ(Defaults::render, RenderMode::software);
    // They are what an empty store and an unknown stored value read as.
    EXPECT_EQ(Settings::shared().display(), Defaults::display);
    EXPECT_EQ(Settings::shared().render(), Defaults::render);
    writeStore("display=huge\nrender=metal\n");
    EXPECT_EQ(Settings::shared().display(), Defaults::display);
    EXPECT_EQ(Settings::shared().render(), Defaults::render);
}

TEST_F(SettingsTest, IntelHostAlwaysRunsRosetta)
{
    // The architecture is read once per process, so setting it here would come too late. The body,
    // with its expectations, runs in the child; the parent only checks that the child passed.
    inChildProcess({{"CORVELLE_HOST_ARCH", "x86_64"}}, [] {
        Settings& s = Settings::shared();
        EXPECT_FALSE(WineEngines::hostIsAppleSilicon());
        s.setEnginePreference(WineEngine::arm64);
        // engine() is what really runs, enginePreference() what the user asked for: on an Intel
        // host the stored arm64 has no effect.
        EXPECT_EQ(s.engine(), WineEngine::rosetta);
        EXPECT_TRUE(Paths::prefix().endsWith(QStringLiteral("/prefix")));
        EXPECT_EQ(Paths::scriptEnv().size(), 5u);
        // ShellTest lists these twelve by name; the count here shows that the Intel host gets the
        // same number.
        EXPECT_EQ(Shell::wineEnv().size(), 12u);
    });
}

TEST_F(SettingsTest, AppleSiliconFollowsThePreferenceAtOnce)
{
    inChildProcess({{"CORVELLE_HOST_ARCH", "arm64"}}, [] {
        Settings& s = Settings::shared();
        EXPECT_TRUE(WineEngines::hostIsAppleSilicon());
        s.setEnginePreference(WineEngine::arm64);
        EXPECT_EQ(s.engine(), WineEngine::arm64);
        const QString support = Paths::support();
        EXPECT_EQ(Paths::prefix(), support + QStringLiteral("/prefix-arm64"));
        EXPECT_EQ(Paths::wineBin(), support + QStringLiteral("/wine-arm64/MTGO.app/Contents/Resources/bin"));
        const auto env = Paths::scriptEnv();
        // Two more than the five of the Rosetta engine; the count also catches a variable added or
        // lost without a check of its own.
        EXPECT_EQ(env.size(), 7u);
        EXPECT_EQ(env.at(QStringLiteral("MTGO_ENGINE")), QStringLiteral("arm64"));
        EXPECT_EQ(env.at(QStringLiteral("MTGO_WINE_LIBS")),
                  support + QStringLiteral("/wine-arm64/MTGO.app/Contents/Resources/lib"));
        EXPECT_EQ(env.at(QStringLiteral("WINE")), Paths::wineBin() + QStringLiteral("/wine"));

        const auto wine = Shell::wineEnv();
        EXPECT_EQ(wine.size(), 10u);
        // In Wine's syntax an empty value disables a library and b asks for the builtin one.
        EXPECT_EQ(wine.at(QStringLiteral("WINEDLLOVERRIDES")), QStringLiteral("winemenubuilder.exe=;d3d9=b"));
        EXPECT_EQ(wine.at(QStringLiteral("COMPlus_gcConcurrent")), QStringLiteral("1"));
        EXPECT_EQ(wine.at(QStringLiteral("DYLD_FALLBACK_LIBRARY_PATH")),
                  support + QStringLiteral("/wine-arm64/MTGO.app/Contents/Resources/lib:/usr/lib"));

        // Switching the engine switches prefix and runtime without a restart.
        s.setEnginePreference(WineEngine::rosetta);
        // The paths are worked out from the current engine at each call. The support folder is the
        // same for both engines, so the value fetched before the switch still serves.
        EXPECT_EQ(Paths::prefix(), support + QStringLiteral("/prefix"));
        EXPECT_EQ(Paths::gameWine(), support + QStringLiteral("/wine/Wine Staging.app/Contents/Resources/wine/bin/wine"));
        EXPECT_EQ(Paths::scriptEnv().size(), 5u);
    });
}
