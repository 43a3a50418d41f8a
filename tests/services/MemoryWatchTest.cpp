/*
 * Checks memory figures, pressure levels and the list of large applications against made-up system
 * data. The fixture points three environment variables at files in its own folder, and a test
 * writes those files, or leaves them out, before it calls MemoryWatch. The list of applications
 * also needs a fake process table, and combines it with the window file: windows decide which
 * processes count as applications, the table supplies paths and sizes. The tests of levelFromRaw
 * and listText take plain values and need no fixture.
 */
#include "tests/services/ServicesFixture.h"

#include "tests/kit/FakeProcessTable.h"
#include "tests/kit/Kit.h"
#include "Watchers/MemoryWatch.h"
#include "Paths.h"

#include <QDir>

using namespace services;

namespace {

// The fake processes are sized in bytes, while results come back in units of this size.
constexpr qint64 GiB = 1073741824;

class MemoryWatchTest : public ServicesTest {
protected:
    // The base fixture is set up first and taken down last, so the three overrides live inside its
    // lifetime. They are held in optionals because they have to start here and end in TearDown,
    // not with the object's construction and destruction.
    void SetUp() override
    {
        ServicesTest::SetUp();
        dir = root() + QStringLiteral("/memory");
        // Starts from an empty folder: a missing file is a case of its own, and one left by an
        // earlier test would hide it.
        QDir(dir).removeRecursively();
        QDir().mkpath(dir);
        meminfo.emplace("CORVELLE_MEMINFO", (dir + QStringLiteral("/meminfo")).toLocal8Bit());
        psi.emplace("CORVELLE_MEMORY_PRESSURE", (dir + QStringLiteral("/psi")).toLocal8Bit());
        windows.emplace("CORVELLE_WINDOWS", (dir + QStringLiteral("/windows")).toLocal8Bit());
    }
    void TearDown() override
    {
        meminfo.reset();
        psi.reset();
        windows.reset();
        ServicesTest::TearDown();
    }
    // Writes an extract of /proc/meminfo in kB. MemFree stays at 1000 so that a result near it
    // would show that the wrong line was used.
    void setMemory(qint64 totalKb, qint64 availableKb)
    {
        kit::writeFile(dir + QStringLiteral("/meminfo"),
                       QStringLiteral("MemTotal:       %1 kB\nMemFree:          1000 kB\nMemAvailable:   %2 kB\n"
                                      "SwapTotal:       2048 kB\nSwapFree:        1024 kB\n")
                           .arg(totalKb)
                           .arg(availableKb)
                           .toLatin1());
    }
    // Formatted with two decimals, so a value such as 9.99 reaches the parser unrounded, just
    // below the limit of 10.
    void setPressure(double some, double full)
    {
        kit::writeFile(dir + QStringLiteral("/psi"),
                       QStringLiteral("some avg10=%1 avg60=0.00 avg300=0.00 total=1\nfull avg10=%2 avg60=0.00 avg300=0.00 total=1\n")
                           .arg(some, 0, 'f', 2)
                           .arg(full, 0, 'f', 2)
                           .toLatin1());
    }
    void setWindows(const QList<pid_t>& pids)
    {
        QByteArray text;
        for (pid_t p : pids)
            text += QByteArray::number(p) + " 0 0 800 600\n";
        kit::writeFile(dir + QStringLiteral("/windows"), text);
    }

    QString dir;
    std::optional<ScopedEnv> meminfo, psi, windows;
};

} // namespace

TEST_F(MemoryWatchTest, FiguresInGigabytes)
{
    setMemory(16777216, 3355443);
    // In kB, 1048576 make one GB: 16777216 is exactly 16, while 3355443 falls a fraction short of
    // 3.2, hence the tolerance.
    const auto [total, available] = MemoryWatch::memoryGB();
    EXPECT_DOUBLE_EQ(total, 16.0);
    EXPECT_NEAR(available, 3.2, 0.001);

    // Nothing at all, a word for a number, and a number too large for 64 bits: each gives zero for
    // both figures, not half a result.
    for (const QByteArray& broken : {QByteArray(), QByteArray("MemTotal: lots kB\n"), QByteArray("MemTotal: 99999999999999999999999 kB\n")}) {
        kit::writeFile(dir + QStringLiteral("/meminfo"), broken);
        EXPECT_EQ(MemoryWatch::memoryGB(), std::make_pair(0.0, 0.0)) << broken.constData();
    }
    // Without MemAvailable (old kernels): free plus cache.
    kit::writeFile(dir + QStringLiteral("/meminfo"), "MemTotal: 2097152 kB\nMemFree: 524288 kB\nCached: 524288 kB\n");
    // 524288 kB free and 524288 kB cached make 1048576 kB, exactly 1 GB.
    EXPECT_DOUBLE_EQ(MemoryWatch::memoryGB().second, 1.0);
}

TEST_F(MemoryWatchTest, PressureLevels)
{
    struct Case {
        double some, full;
        qint64 availableKb;   // of 16 GB
        MemoryWatch::Level level;
    };
    // The levels come from the stall figures or from the share of memory available, and the worse
    // one wins. A warning starts at exactly 10 for some or 2 for full; 9.99 and 1.99 are still
    // normal. Of 16777216 kB, 1600000 is about 9.5 % and 800000 about 4.8 %, which reach warning
    // and critical with no stalls at all.
    const Case cases[] = {
        {0.0, 0.0, 8000000, MemoryWatch::Level::normal},
        {9.99, 1.99, 8000000, MemoryWatch::Level::normal},
        {10.0, 0.0, 8000000, MemoryWatch::Level::warning},
        {0.0, 2.0, 8000000, MemoryWatch::Level::warning},
        {0.0, 0.0, 1600000, MemoryWatch::Level::warning},   // < 10 % available
        {50.0, 10.0, 8000000, MemoryWatch::Level::critical},
        {0.0, 0.0, 800000, MemoryWatch::Level::critical},   // < 5 % available
    };
    for (const Case& c : cases) {
        setMemory(16777216, c.availableKb);
        setPressure(c.some, c.full);
        EXPECT_EQ(MemoryWatch::pressure(), c.level) << c.some << " " << c.full << " " << c.availableKb;
    }
    // Nothing readable: normal.
    QFile::remove(dir + QStringLiteral("/meminfo"));
    QFile::remove(dir + QStringLiteral("/psi"));
    EXPECT_EQ(MemoryWatch::pressure(), MemoryWatch::Level::normal);

    EXPECT_EQ(MemoryWatch::text(MemoryWatch::Level::normal), QStringLiteral("normal"));
    EXPECT_EQ(MemoryWatch::text(MemoryWatch::Level::warning), QStringLiteral("warning"));
    EXPECT_EQ(MemoryWatch::text(MemoryWatch::Level::critical), QStringLiteral("critical"));
}

TEST(MemoryWatchLevels, FromTheRawValue)
{
    using L = MemoryWatch::Level;
    // 1 and below are normal, as is no value; 2 is a warning, and from 3 up it is critical, so an
    // unexpected high number errs on the serious side.
    const std::pair<std::optional<int>, L> cases[] = {
        {std::nullopt, L::normal}, {1, L::normal}, {2, L::warning}, {4, L::critical}, {0, L::normal},
        {-7, L::normal}, {3, L::critical}, {5, L::critical}, {1000, L::critical},
    };
    // The -999 is for the failure message alone and stands for a missing value.
    for (const auto& [raw, level] : cases)
        EXPECT_EQ(MemoryWatch::levelFromRaw(raw), level) << raw.value_or(-999);
}

TEST_F(MemoryWatchTest, HeavyAppsAddUpTheirProcessesLargestFirst)
{
    kit::FakeProcessTable table;
    table.install();
    const QString support = Paths::support();
    // The helper has no window, but lies in the browser's folder and is added to it: 2.5 and 0.5
    // make the 3.0 expected below.
    const pid_t browser = table.add("/opt/browser/browser", QStringLiteral("/opt/browser/browser"), 2 * GiB + GiB / 2);
    table.add("/opt/browser/helper --type=renderer", QStringLiteral("/opt/browser/helper"), GiB / 2);
    const pid_t term = table.add("xterm", QStringLiteral("/usr/bin/xterm"), GiB / 10);
    // Shares /usr/bin with xterm. A common system folder must not merge programs, or xterm would
    // show 3.1 GB.
    table.add("/usr/bin/big-tool", QStringLiteral("/usr/bin/big-tool"), 3 * GiB);   // no window, not xterm's
    // The next three have windows and 4 GB each, yet must not be listed: one runs from the support
    // folder, one from a Velmora folder elsewhere, one from the launcher's own bundle.
    const pid_t wine = table.add(R"(C:\MTGO.exe)", support + QStringLiteral("/wine/bin/wine64-preloader"), 4 * GiB);
    const pid_t velmora = table.add("x", QStringLiteral("/srv/Velmora/bin/x"), 4 * GiB);
    const pid_t own = table.add("launcher helper", bundleDir() + QStringLiteral("/Contents/MacOS/helper"), 4 * GiB);
    const pid_t editor = table.add("/opt/editor/editor", QStringLiteral("/opt/editor/editor"), GiB);
    const pid_t chat = table.add("/opt/chat/chat", QStringLiteral("/opt/chat/chat"), GiB);
    table.add("orphan", QString(), 9 * GiB);   // no readable executable
    setWindows({browser, term, wine, velmora, own, editor, chat});

    // The first argument is the smallest size in GB, the second the longest list. Browser, editor,
    // chat and xterm remain.
    const auto apps = MemoryWatch::heavyApps(0.05, 10);
    ASSERT_EQ(apps.size(), 4u);
    EXPECT_EQ(apps[0].name, QStringLiteral("browser"));
    EXPECT_DOUBLE_EQ(apps[0].gb, 3.0);
    EXPECT_EQ(apps[0].id, browser);
    // Equal sizes keep the system's order.
    EXPECT_EQ(apps[1].id, editor);
    EXPECT_EQ(apps[2].id, chat);
    EXPECT_EQ(apps[3].name, QStringLiteral("xterm"));
    // A tenth of 1073741824 is cut to 107374182 bytes, hardly less than 0.1 GB.
    EXPECT_NEAR(apps[3].gb, 0.1, 1e-9);

    // The default minimum drops xterm with its 0.1 GB.
    EXPECT_EQ(MemoryWatch::heavyApps().size(), 3u);   // at least 0.3 GB, at most 5
    EXPECT_EQ(MemoryWatch::heavyApps(0.3, 1).size(), 1u);
    EXPECT_TRUE(MemoryWatch::heavyApps(0.05, 0).empty());
    EXPECT_TRUE(MemoryWatch::heavyApps(100, 10).empty());

    // Without a window system no application counts as a regular one.
    QFile::remove(dir + QStringLiteral("/windows"));
    EXPECT_TRUE(MemoryWatch::heavyApps(0.05, 10).empty());
}

TEST_F(MemoryWatchTest, SwapAndCompressedMemoryFromWhatTheKernelReports)
{
    // Swap in use is total less free: 2097152 - 1048576 kB is 1.0 GB. Compressed memory is the
    // Zswap line, the space taken after compression (0.5 GB), not the 2 GB of Zswapped. In the
    // third case 1024 - 2048 would be negative and is held at 0, and the unreadable Zswap counts
    // as 0.
    const struct {
        const char* meminfo;
        double swapped, compressed;
    } cases[] = {
        // No swap and no zswap lines at all.
        {"MemTotal: 16777216 kB\nMemAvailable: 8388608 kB\n", 0, 0},
        {"MemTotal: 16777216 kB\nMemAvailable: 8388608 kB\nSwapTotal: 2097152 kB\nSwapFree: 1048576 kB\n"
         "Zswap: 524288 kB\nZswapped: 2097152 kB\n",
         1.0, 0.5},
        // More free than there is: nothing used, not a huge amount.
        {"MemTotal: 16777216 kB\nSwapTotal: 1024 kB\nSwapFree: 2048 kB\nZswap: bad kB\n", 0, 0},
        {"", 0, 0},
    };
    for (const auto& c : cases) {
        kit::writeFile(dir + QStringLiteral("/meminfo"), c.meminfo);
        const MemoryWatch::Numbers n = MemoryWatch::measure();
        EXPECT_DOUBLE_EQ(n.swapped, c.swapped) << c.meminfo;
        EXPECT_DOUBLE_EQ(n.compressed, c.compressed) << c.meminfo;
    }
    // Without the pressure file the share of available memory decides.
    QFile::remove(dir + QStringLiteral("/psi"));
    setMemory(16777216, 8388608);
    EXPECT_EQ(MemoryWatch::pressure(), MemoryWatch::Level::normal);
    // Five percent of 16777216 is 838860.8, so this is the largest whole number below the critical
    // limit.
    setMemory(16777216, 838860);
    EXPECT_EQ(MemoryWatch::pressure(), MemoryWatch::Level::critical);
}

TEST(MemoryWatchText, AppListsAreWrittenAsQuotedStrings)
{
    using App = MemoryWatch::AppUsage;
    EXPECT_EQ(MemoryWatch::listText({}), QStringLiteral("[]"));
    // The size is rounded to one decimal as printf does it: 2.25 is exact in binary and goes to
    // the even 2.2.
    EXPECT_EQ(MemoryWatch::listText({App{1, QStringLiteral("Web"), {}, 2.25, 1}}), QStringLiteral(R"(["Web 2.2 GB"])"));
    // Backslash, both kinds of quote, tab and newline are escaped, so each entry stays on one line
    // and ends at its own quote. The expected text is a raw string: its \t is two characters,
    // while the name passed in holds a real tab. 0.96 rounds up to 1.0.
    EXPECT_EQ(MemoryWatch::listText({App{1, QStringLiteral("a\\b \"c\" it's"), {}, 0.96, 1},
                                     App{2, QStringLiteral("tab\there\nnew"), {}, 10, 2}}),
              QStringLiteral(R"(["a\\b \"c\" it\'s 1.0 GB", "tab\there\nnew 10.0 GB"])"));
}
