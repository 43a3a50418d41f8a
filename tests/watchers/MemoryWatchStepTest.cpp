// The low-memory watch during a game: when it raises the banner, when it
// tells the user and how, what it writes and records, quitting an app, the
// sample data, and the game's own memory.

#include "tests/watchers/WatchersFixture.h"

#include "Localisation.h"
#include "Settings.h"
#include "Watchers/MemoryWatch.h"
#include "platform/Dock.h"
#include "tests/kit/Kit.h"

#include <QJsonObject>
#include <QLocale>
#include <QRegularExpression>

#include <unistd.h>

using namespace watchers;
using Level = MemoryWatch::Level;

namespace {

// Bytes in one GB as these tests count it. The process table takes bytes, and the watch's figures
// use the same binary unit, so a process of 4 * GiB is listed as "4.0 GB".
constexpr qint64 GiB = 1073741824;

// The watch is driven only through files and fakes: pressure and memory files, a window list, a
// process table and a clock. A test changes these first and then calls check, because changing
// them alone tells the watch nothing.
class MemoryWatchStep : public WatchersTest {
protected:
    void SetUp() override
    {
        // The base must run first: it deletes the memory and pressure files, so values written
        // before it would be lost. Each test then starts with 0.5 GB swapped and no pressure.
        WatchersTest::SetUp();
        setMemory(0.5);
        setLevel(Level::normal);
    }

    void setLevel(Level level)
    {
        // The first number is the share of time some tasks waited for memory, the second the share
        // when all of them did. A warning needs no full stall here, while the critical values
        // raise both.
        switch (level) {
        case Level::normal: setPressure(0, 0); break;
        case Level::warning: setPressure(20, 0); break;
        case Level::critical: setPressure(50, 20); break;
        }
    }

    // Applications with a window each, n of them using 1, 2, 3... GB, the
    // largest last.
    void addApps(int n, const QStringList& names = {})
    {
        // One line per window, starting with the process id the table gave out. The lines are
        // gathered and written once after the loop because setWindows replaces the whole file. A
        // second addApps in the same test would therefore drop the windows of the first.
        QByteArray windows;
        for (int i = 0; i < n; ++i) {
            // Names may be fewer than n. The rest are numbered from 1, so addApps(2) makes app1
            // with 1 GB and app2 with 2 GB.
            const QString name = i < names.size() ? names[i] : QStringLiteral("app%1").arg(i + 1);
            const pid_t pid = table->add(name.toUtf8(), QStringLiteral("/opt/%1/%1").arg(name), (i + 1) * GiB);
            windows += QByteArray::number(pid) + " 0 0 800 600\n";
        }
        setWindows(windows);
    }

    // Totals since the test's SetUp, not since the last look. What one check caused is the
    // difference between two of these.
    struct Counts {
        int logs = 0, badges = 0, attention = 0, notes = 0, events = 0;
        bool operator==(const Counts&) const = default;
    };
    static Counts counts()
    {
        Counts c;
        // Anchored at the start and including the bracket, so only the notice's own log line is
        // counted and not another message that mentions low memory.
        c.logs = static_cast<int>(logMessages().filter(QRegularExpression(QStringLiteral("^low memory \\("))).size());
        c.badges = static_cast<int>(desktopRecord().count(QStringLiteral("badge !")));
        c.attention = static_cast<int>(desktopRecord().count(QStringLiteral("attention informational")));
        c.notes = static_cast<int>(notifications().size());
        c.events = static_cast<int>(events(QStringLiteral("low_memory")).size());
        return c;
    }
};

// Each value after none adds to the one before. badgeOnly means a log line, an event and the
// badge; badgeAndNotification adds one notification; warn adds a request for attention as well.
enum class Notice { none, badgeOnly, badgeAndNotification, warn };

// The first four fields are what the step sets up, banner and notice what must follow from it. The
// time is counted from the previous step, so 0 means a second check at the same moment.
struct Step {
    int afterSeconds;
    bool running;
    Level level;
    double swappedGB;
    bool banner;
    Notice notice;
    // Last and with a default, so that only a row that turns the warning off has to name it.
    bool setting = true;
};

// The steps of a scenario share one watch, so what it remembers carries from one to the next. The
// apps are added once and stay the same throughout.
struct Scenario {
    const char* name;
    int apps;
    std::vector<Step> steps;
};

} // namespace

TEST_F(MemoryWatchStep, NoticesFollowTheRulesOfOneGame)
{
    using enum Notice;
    const Level N = Level::normal, W = Level::warning, C = Level::critical;
    // In the 20-minute row the first notice comes at 1.0 GB. At 1200 s even 3.0 GB is too early,
    // and at 1201 s 1.9 GB is too little. Then 2.0 GB is told, since growth counts from the last
    // notice and not from the last check. The final 5.0 GB is silent because only 600 s have
    // passed since that second notice.
    const Scenario scenarios[] = {
        {"setting off takes the banner down and measures nothing", 1,
         {{0, true, W, 0.5, true, badgeAndNotification}, {10, true, C, 4.0, false, none, false}}},
        {"the same warning 10 s later is not told again", 1,
         {{0, true, W, 0.5, true, badgeAndNotification}, {10, true, W, 0.5, true, none}}},
        {"critical after a warning is told once through the warning", 1,
         {{0, true, W, 0.5, true, badgeAndNotification},
          {10, true, C, 0.5, true, warn},
          {10, true, C, 0.5, true, none},
          {600, true, C, 0.5, true, none}}},
        {"critical first", 2, {{0, true, C, 0.5, true, warn}, {10, true, W, 0.5, true, none}}},
        {"20 minutes and a whole GB more", 1,
         {{0, true, W, 1.0, true, badgeAndNotification},
          {1200, true, W, 3.0, true, none},   // not more than 1200 s yet
          {1, true, W, 1.9, true, none},      // grown by 0.9 GB only
          {0, true, W, 2.0, true, badgeAndNotification},
          {600, true, W, 5.0, true, none}}},
        {"a game that ends forgets its notices", 1,
         {{0, true, W, 0.5, true, badgeAndNotification},
          {10, false, W, 0.5, false, none},
          {60, true, W, 0.5, true, badgeAndNotification}}},
        {"no pressure takes the banner down within the game", 1,
         {{0, true, W, 0.5, true, badgeAndNotification},
          {10, true, N, 0.5, false, none},
          {10, true, W, 0.5, true, none}}},
        {"a warning without heavy apps only sets the badge", 0, {{0, true, W, 0.5, true, badgeOnly}}},
        {"no game, no watch", 1, {{0, false, C, 3.0, false, none}}},
    };
    for (const Scenario& scenario : scenarios) {
        SCOPED_TRACE(scenario.name);
        // The framework prepares a test once, but each scenario needs a new clock, process table
        // and watch. Without this, a notice given in one scenario would silence the next. The
        // framework's own TearDown then ends the last one.
        TearDown();
        SetUp();
        addApps(scenario.apps);
        MemoryWatch& w = MemoryWatch::shared();
        for (size_t i = 0; i < scenario.steps.size(); ++i) {
            const Step& step = scenario.steps[i];
            SCOPED_TRACE(testing::Message() << "step " << i);
            clock->advance(std::chrono::seconds(step.afterSeconds));
            Settings::shared().setLowMemoryWarning(step.setting);
            setLevel(step.level);
            setMemory(step.swappedGB);
            // Taken after the clock has moved and the files are written, so that anything a timer
            // did on the way is not put down to this check.
            const Counts before = counts();
            const MemoryWatch::Numbers numbersBefore = w.numbers();
            w.check(step.running);
            settle();
            const Counts after = counts();
            EXPECT_EQ(w.lowMemory(), step.banner);
            // The list must be empty whenever the banner is down, even though the apps are still
            // running, and also when the scenario has none.
            EXPECT_EQ(w.heavyAppList().empty(), !step.banner || scenario.apps == 0);
            // The memory file holds whole kB, so an amount can be off by up to about 0.000001 GB.
            // 1.9 GB, for instance, is 1992294.4 kB and is written as 1992295.
            if (step.banner)
                EXPECT_NEAR(w.numbers().swapped, step.swappedGB, 1e-5);
            else
                EXPECT_EQ(w.numbers(), numbersBefore);   // the last measurement stays
            const int told = step.notice == none ? 0 : 1;
            EXPECT_EQ(after.logs - before.logs, told);
            EXPECT_EQ(after.events - before.events, told);
            EXPECT_EQ(after.badges - before.badges, told);
            EXPECT_EQ(after.attention - before.attention, step.notice == warn ? 1 : 0);
            EXPECT_EQ(after.notes - before.notes, step.notice == warn || step.notice == badgeAndNotification ? 1 : 0);
        }
    }
}

TEST_F(MemoryWatchStep, TheNoticeNamesThreeAppsAndTheLogAllOfThem)
{
    // addApps gives later names more memory, so Chat has 4 GB and Browser 1 GB. Both texts must
    // turn that order round and begin with the largest. The quotes in the second name show that
    // the log escapes them and the notification does not.
    addApps(4, {QStringLiteral("Browser"), QStringLiteral("Say \"hi\""), QStringLiteral("Editor"),
                QStringLiteral("Chat")});
    setMemory(2.5);
    setLevel(Level::critical);
    MemoryWatch::shared().check(true);
    settle();
    EXPECT_EQ(logMessages().filter(QStringLiteral("low memory")),
              QStringList{QStringLiteral(R"(low memory (critical): ["Chat 4.0 GB", "Editor 3.0 GB", "Say \"hi\" 2.0 GB", "Browser 1.0 GB"])")});
    EXPECT_EQ(notifications(),
              QStringList{QStringLiteral("About 2.5 GB of memory is missing. Your Mac is low on memory, so MTGO may slow "
                                         "down. Close apps you don't need: Chat, Editor, Say \"hi\".")});
    EXPECT_EQ(platform::dockBadge(), QStringLiteral("!"));
    const auto recorded = events(QStringLiteral("low_memory"));
    ASSERT_EQ(recorded.size(), 1);
    const QJsonObject props = recorded[0].value(QStringLiteral("props")).toObject();
    EXPECT_EQ(props.value(QStringLiteral("level")).toString(), QStringLiteral("critical"));
    // The event carries the number of apps and not their names. Comparing with a JSON value also
    // fails if the number were sent as text.
    EXPECT_EQ(props.value(QStringLiteral("apps")), QJsonValue(4));
}

TEST_F(MemoryWatchStep, WithoutHeavyAppsTheTextAsksInGeneralAndTheListIsEmpty)
{
    addApps(0);
    // Critical is needed to get a text at all: with no heavy apps, a warning sets the badge and
    // sends no notification.
    setLevel(Level::critical);
    MemoryWatch::shared().check(true);
    settle();
    EXPECT_EQ(logMessages().filter(QStringLiteral("low memory")), QStringList{QStringLiteral("low memory (critical): []")});
    EXPECT_EQ(notifications(), QStringList{QStringLiteral("About 0.5 GB of memory is missing. Your Mac is low on memory, "
                                                          "so MTGO may slow down. Close apps you don't need.")});
}

TEST_F(MemoryWatchStep, SimulatedLowMemoryWarnsOncePerGameEvenWhenEmpty)
{
    // Set but empty, so it is the variable's presence that counts. The pressure stays at normal
    // from SetUp, which leaves the variable as the only cause of the banner.
    ScopedEnv simulate("MTGO_SIMULATE_LOW_MEMORY", QByteArray());
    addApps(1);
    MemoryWatch& w = MemoryWatch::shared();
    for (int i = 0; i < 3; ++i) {
        w.check(true);
        clock->advance(std::chrono::seconds(10));
    }
    settle();
    EXPECT_TRUE(w.lowMemory());
    EXPECT_EQ(logMessages().filter(QStringLiteral("low memory")),
              QStringList{QStringLiteral(R"(low memory (warning): ["app1 1.0 GB"])")});
    EXPECT_EQ(platform::dockBadge(), QStringLiteral("!"));
    EXPECT_EQ(notifications().size(), 1);
    // The next game is told again.
    w.check(false);
    EXPECT_FALSE(w.lowMemory());
    w.check(true);
    EXPECT_EQ(logMessages().filter(QStringLiteral("low memory")).size(), 2);
}

TEST_F(MemoryWatchStep, TheShortfallIsSwapOnceItIsATenthOfAGigabyte)
{
    // The first two rows stand on either side of the limit with the same 1.6 GB compressed. At
    // 0.05 GB swapped the shortfall is the compressed amount, while at 0.1 GB it is the swapped
    // amount, although that is far smaller. The limit itself already counts as on disk.
    const struct {
        double swapped, compressed, shortfall;
        bool onDisk;
    } cases[] = {{0.05, 1.6, 1.6, false}, {0.1, 1.6, 0.1, true}, {0, 0, 0, false}, {2.5, 0.25, 2.5, true}};
    for (const auto& c : cases) {
        setMemory(c.swapped, c.compressed);
        const MemoryWatch::Numbers n = MemoryWatch::measure();
        EXPECT_NEAR(n.swapped, c.swapped, 1e-5);
        EXPECT_NEAR(n.compressed, c.compressed, 1e-5);
        EXPECT_NEAR(n.shortfall(), c.shortfall, 1e-5) << c.swapped;
        EXPECT_EQ(n.onDisk(), c.onDisk) << c.swapped;
        // Total and available are the fixed 16 and 8 GB that setMemory writes. They are whole
        // numbers of kB, so they can be compared without a tolerance.
        EXPECT_DOUBLE_EQ(n.total, 16.0);
        EXPECT_DOUBLE_EQ(n.available, 8.0);
    }
}

TEST_F(MemoryWatchStep, AmountsUseTheUsersDecimalSign)
{
    // One decimal, rounded, and no sign between thousands: 1234.56 becomes 1234.6 and not 1,234.6.
    // Zero keeps its decimal, and 0.04 rounds down to it.
    const struct {
        const char* language;
        QLocale::Language locale;
        double value;
        const char* text;
    } cases[] = {
        {"en", QLocale::English, 2.26, "2.3"},     {"en", QLocale::English, 0, "0.0"},
        {"en", QLocale::English, 1234.56, "1234.6"}, {"de", QLocale::German, 1234.56, "1234,6"},
        {"de", QLocale::German, 0.04, "0,0"},
    };
    for (const auto& c : cases) {
        QLocale::setDefault(QLocale(c.locale));
        EXPECT_EQ(MemoryWatch::gb(c.value), QString::fromLatin1(c.text));
    }
    // The notice in German, its amount with a comma; the log keeps points.
    Localisation::load(QStringLiteral("de"));
    // The comma in the notice comes from the default locale, which the last row of the table left
    // at German. A row in another language added at the end would change this part of the test.
    addApps(1);
    setMemory(2.5);
    setLevel(Level::critical);
    MemoryWatch::shared().check(true);
    settle();
    // The default locale belongs to the whole process. It is put back before the next assertion,
    // which leaves the test at once if it fails.
    QLocale::setDefault(QLocale::c());
    ASSERT_EQ(notifications().size(), 1);
    EXPECT_TRUE(notifications()[0].startsWith(QStringLiteral("Es fehlen etwa 2,5 GB Arbeitsspeicher. ")))
        << notifications()[0].toStdString();
    EXPECT_EQ(logMessages().filter(QStringLiteral("low memory")),
              QStringList{QStringLiteral(R"(low memory (critical): ["app1 1.0 GB"])")});
}

TEST_F(MemoryWatchStep, QuittingAsksTheAppsWindowsToCloseAndLooksAgainLater)
{
    addApps(2);
    setLevel(Level::warning);
    MemoryWatch& w = MemoryWatch::shared();
    w.check(true);
    ASSERT_EQ(w.heavyAppList().size(), 2u);
    // A copy, because the list is read anew later and is empty by the end, while this entry is
    // still needed for the second quit. The largest app comes first, so this is app2.
    const MemoryWatch::AppUsage big = w.heavyAppList()[0];
    w.quit(big);
    EXPECT_TRUE(desktopRecord().contains(QStringLiteral("close %1").arg(big.app)));
    EXPECT_TRUE(table->kills().empty());   // asked, never signalled

    // The app refused: after 2 seconds it is still listed, the banner stays.
    clock->advance(std::chrono::milliseconds(1999));
    EXPECT_EQ(w.heavyAppList().size(), 2u);
    clock->advance(std::chrono::milliseconds(1));
    EXPECT_EQ(w.heavyAppList().size(), 2u);
    EXPECT_TRUE(w.lowMemory());

    // This time it goes, and the pressure with it.
    w.quit(big);
    table->remove(big.app);
    setLevel(Level::normal);
    // An amount unlike the 0.5 GB of the first check. If the later look measured memory, the
    // numbers compared below would show it.
    setMemory(4.0);
    const MemoryWatch::Numbers measured = w.numbers();
    clock->advance(std::chrono::seconds(2));
    EXPECT_FALSE(w.lowMemory());
    EXPECT_TRUE(w.heavyAppList().empty());
    EXPECT_EQ(w.numbers(), measured);   // not measured again
    // Only the first check told the user. Neither of the two later looks gave a notice, although
    // the first of them still found the pressure at warning.
    EXPECT_EQ(logMessages().filter(QStringLiteral("low memory")).size(), 1);
}

TEST_F(MemoryWatchStep, SampleDataForThePreview)
{
    MemoryWatch& w = MemoryWatch::shared();
    w.simulateForPreview();
    EXPECT_TRUE(w.lowMemory());
    ASSERT_EQ(w.heavyAppList().size(), 4u);
    // The ids are negative, so they cannot be taken for a real process, while app is the running
    // program's own process id. No apps, windows or pressure were set up, so all of this comes
    // from the sample.
    const std::tuple<pid_t, const char*, const char*, double> expected[] = {
        {-1, "Web browser", "globe", 2.6},
        {-2, "Video call", "video.fill", 1.4},
        {-3, "Chat", "bubble.left.and.bubble.right.fill", 0.9},
        {-4, "Photo editor", "photo.fill", 0.7},
    };
    for (size_t i = 0; i < 4; ++i) {
        const auto& [id, name, icon, gb] = expected[i];
        EXPECT_EQ(w.heavyAppList()[i].id, id);
        EXPECT_EQ(w.heavyAppList()[i].name, QString::fromLatin1(name));
        EXPECT_EQ(w.heavyAppList()[i].icon, QString::fromLatin1(icon));
        EXPECT_DOUBLE_EQ(w.heavyAppList()[i].gb, gb);
        EXPECT_EQ(w.heavyAppList()[i].app, ::getpid());
    }
    // The fourth number is the swapped amount. At 2.3 GB it is over the tenth of a GB that
    // matters, so it is the shortfall and not the larger 3.1.
    EXPECT_EQ(w.numbers(), (MemoryWatch::Numbers{16.0, 0.4, 3.1, 2.3, 3.8}));
    EXPECT_DOUBLE_EQ(w.numbers().shortfall(), 2.3);
    EXPECT_TRUE(w.numbers().onDisk());
}

TEST_F(MemoryWatchStep, TheGameIsWhatRunsFromTheSupportFolderWhereverItIs)
{
    // The support folder is a link (not named "Velmora"): the kernel shows
    // the game's programs under the folder it leads to.
    const pid_t wine = table->add(R"(C:\MTGO.exe)", realSupport() + QStringLiteral("/wine/bin/wine64-preloader"), 3 * GiB);
    const pid_t server = table->add("wineserver", support() + QStringLiteral("/wine/bin/wineserver"), GiB / 2);
    const pid_t named = table->add("x", QStringLiteral("/srv/Velmora/bin/x"), GiB / 2);
    const pid_t other = table->add("/opt/editor/editor", QStringLiteral("/opt/editor/editor"), 2 * GiB);
    // All four get a window, so the game's programs cannot be missing from the list of heavy apps
    // merely for want of one.
    setWindows(QByteArray::number(wine) + " 0 0 800 600\n" + QByteArray::number(server) + " 0 0 800 600\n" +
               QByteArray::number(named) + " 0 0 800 600\n" + QByteArray::number(other) + " 0 0 800 600\n");
    // 3 GB under the link's target, half a GB under the link itself and half a GB under a folder
    // named Velmora make 4. The editor's 2 GB are left out here and are the only entry among the
    // heavy apps.
    EXPECT_DOUBLE_EQ(MemoryWatch::gameGB(), 4.0);
    EXPECT_DOUBLE_EQ(MemoryWatch::measure().game, 4.0);
    const auto apps = MemoryWatch::heavyApps(0.05, 10);
    ASSERT_EQ(apps.size(), 1u);
    EXPECT_EQ(apps[0].id, other);
}
