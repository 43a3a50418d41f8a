// The window trace on the fake clock, with a scripted window list and two
// offscreen displays side by side: "Left" 0,0 1280x800 and "Right"
// 1280,0 1024x768 (twice the pixel density).

#include "tests/watchers/WatchersFixture.h"

#include "Watchers/WindowTrace.h"
#include "platform/ChildProcess.h"
#include "Paths.h"
#include "platform/ProcessTable.h"

#include <QJsonObject>

#include <cmath>
#include <csignal>
#include <limits>
#include <sys/syscall.h>
#include <unistd.h>

using namespace watchers;
using namespace std::chrono_literals;

namespace {

// Pieces of this text recur in the tests: the "screens: " log line and the resize report both end
// with it, so a change in the wording or the display setup shows up in several tests at once.
// Right keeps 1024x768 although its density is 2.0x, so sizes are not in device pixels.
const QString kScreens = QStringLiteral("1 (main): Left 0,0 1280x800 visible 0,0 1280x800 @1.0x | "
                                        "2: Right 1280,0 1024x768 visible 1280,0 1024x768 @2.0x | separate Spaces: on");

// Puts one fake game process in the table and drives the trace by rewriting the window list and
// moving the fake clock on by one sample at a time.
class WindowTraceTest : public WatchersTest {
protected:
    // The base must run first: it provides the table that the game is added to and the folder its
    // path is built from.
    void SetUp() override
    {
        WatchersTest::SetUp();
        game = table->add(R"(C:\users\me\AppData\Local\Apps\2.0\MTGO.exe)",
                          realSupport() + QStringLiteral("/wine/bin/wine64-preloader"), 0, 5'000'000'000ULL);
    }

    // A game window line of the scripted list.
    QByteArray window(int x, int y, int w, int h, int id = 7, const char* more = "") const
    {
        // A line reads "pid x y width height id=N flags", for example "<pid> 100 100 800 600 id=7
        // ". The tests put "hidden" or "override" in the last place.
        return QStringLiteral("%1 %2 %3 %4 %5 id=%6 %7\n").arg(game).arg(x).arg(y).arg(w).arg(h).arg(id).arg(more).toLatin1();
    }
    // Shows the windows and lets one sample take them.
    void sample(const QByteArray& lines)
    {
        // The list has to be in place before the clock moves, because the sample is taken while
        // advance() runs. 250 ms is one sampling interval, so four calls make a second.
        setWindows(lines);
        clock->advance(250ms);
    }
    // n samples of window 7 switching between 800x600 and 1024x768.
    void flap(int n, int x = 100, int y = 100)
    {
        // Starts with 800x600 whatever came before, so n samples hold n - 1 changes, plus one more
        // if the window was last seen at 1024x768.
        for (int i = 0; i < n; ++i)
            sample(i % 2 ? window(x, y, 1024, 768) : window(x, y, 800, 600));
    }
    QStringList loopLines() const { return logMessages().filter(QStringLiteral("changed size")); }

    pid_t game = 0;
};

using Frames = std::vector<std::pair<QDateTime, QRectF>>;

// Rectangle i is stamped i * step seconds after a fixed start, so a dropped or inserted rectangle
// shifts the times of those behind it.
Frames framesOf(const std::vector<QRectF>& rects, double step = 0.5)
{
    const QDateTime t0 = QDateTime::fromSecsSinceEpoch(1'800'000'000, Qt::UTC);
    Frames out;
    // Times are worked out from the index and rounded to whole milliseconds rather than summed up,
    // so no error builds up: with a step of 1.25, frame 1 is at 1250 ms.
    for (size_t i = 0; i < rects.size(); ++i)
        out.emplace_back(t0.addMSecs(static_cast<qint64>(std::llround(static_cast<double>(i) * step * 1000))), rects[i]);
    return out;
}

// Frames of a window that grows (s > 0) or shrinks by s steps from its
// centre: every edge moves.
QRectF centred(int s)
{
    // The centre stays at 500,400: s = 0 gives 100,100 800x600 and s = 5 gives 50,50 900x700.
    return QRectF(100 - 10 * s, 100 - 10 * s, 800 + 20 * s, 600 + 20 * s);
}

} // namespace

TEST_F(WindowTraceTest, DisplaysAreDescribedOneALineAndLoggedAtStart)
{
    EXPECT_EQ(WindowTrace::screensDescription().join(QStringLiteral(" | ")), kScreens);
    WindowTrace::shared().start();
    EXPECT_EQ(logMessages(), QStringList{QStringLiteral("screens: ") + kScreens});
    EXPECT_TRUE(WindowTrace::shared().sampling());
    // The second start adds its own "screens: " line, which is why two messages are expected
    // below.
    WindowTrace::shared().start();   // already sampling: the displays are logged, nothing restarts
    EXPECT_EQ(logMessages().size(), 2);
}

TEST_F(WindowTraceTest, PatternsClassifyTheLoop)
{
    std::vector<QRectF> oscillating;
    for (int i = 0; i < 12; ++i)
        oscillating.push_back(i % 2 ? QRectF(100, 100, 1024, 768) : QRectF(100, 100, 800, 600));
    std::vector<QRectF> rightEdge, bottomEdge, growing, mixed, shrinking;
    for (int k = 0; k < 6; ++k) {
        // Top and bottom both move here (100 to 125 and 700 to 750), so a single resting edge on
        // one axis is enough for "one_edge".
        rightEdge.emplace_back(100, 100 + 5 * k, 800 + 20 * k, 600 + 5 * k);   // left edge stays
        // The same with the axes swapped: the top stays at 50 while left and right both move.
        bottomEdge.emplace_back(100 + 10 * k, 50, 800 + 20 * k, 600 + 10 * k);  // top edge stays
        growing.push_back(centred(k));
        shrinking.push_back(centred(5 - k));
    }
    // Step 3 before step 2 makes the size fall once, from 860x660 to 840x640, so the run is
    // neither growing nor shrinking although it ends larger than it began.
    for (int s : {0, 1, 3, 2, 4, 5})
        mixed.push_back(centred(s));

    const struct {
        const char* name;
        std::vector<QRectF> rects;
        const char* pattern;
        // The number of different sizes, not of changes: the oscillating run changes 11 times
        // between 2 sizes.
        int sizes;
    } cases[] = {
        {"oscillate", oscillating, "oscillate", 2},
        {"one_edge (x)", rightEdge, "one_edge", 6},
        {"one_edge (y)", bottomEdge, "one_edge", 6},
        {"grow", growing, "grow", 6},
        {"mixed", mixed, "mixed", 6},
        {"shrink", shrinking, "shrink", 6},
        {"one frame", {QRectF(0, 0, 640, 480)}, "grow", 1},
    };
    for (const auto& c : cases) {
        const Props p = WindowTrace::pattern(framesOf(c.rects));
        EXPECT_EQ(p.value(QStringLiteral("pattern")).toString(), QString::fromLatin1(c.pattern)) << c.name;
        EXPECT_EQ(p.value(QStringLiteral("sizes")).toInt(), c.sizes) << c.name;
    }
    // Without frames there is no pattern at all, whereas a single frame counts as "grow" with one
    // size.
    EXPECT_TRUE(WindowTrace::pattern({}).isEmpty());

    const Props p = WindowTrace::pattern(framesOf(oscillating));
    // The spread between the two sizes: 1024 - 800 = 224 wide and 768 - 600 = 168 high.
    EXPECT_EQ(p.value(QStringLiteral("dw")), QVariant(224));
    EXPECT_EQ(p.value(QStringLiteral("dh")), QVariant(168));
    // Twelve frames have eleven gaps of 0.5 s.
    EXPECT_EQ(p.value(QStringLiteral("secs")), QVariant(5.5));
    EXPECT_EQ(p.value(QStringLiteral("drag_ago")), QVariant(600));   // no drag seen
    EXPECT_EQ(p.value(QStringLiteral("screen_w")), QVariant(1280));
    EXPECT_EQ(p.value(QStringLiteral("screen_h")), QVariant(800));
    // Seconds are rounded half away from zero to one decimal.
    EXPECT_EQ(WindowTrace::pattern(framesOf({QRectF(0, 0, 400, 300), QRectF(0, 0, 500, 300)}, 1.25))
                  .value(QStringLiteral("secs")),
              QVariant(1.3));
    // The display of the last frame gives the screen size; none holds it: none.
    const Props right = WindowTrace::pattern(framesOf({QRectF(1400, 100, 800, 600)}));
    EXPECT_EQ(right.value(QStringLiteral("screen_w")), QVariant(1024));
    EXPECT_EQ(right.value(QStringLiteral("screen_h")), QVariant(768));
    // The displays end at x = 1280 + 1024 = 2304, so a window at 5000 is on neither and the key is
    // missing rather than zero.
    EXPECT_FALSE(WindowTrace::pattern(framesOf({QRectF(5000, 100, 800, 600)})).contains(QStringLiteral("screen_w")));
}

// Mixes unusable rectangles into a clean oscillation and expects the same result as without them.
TEST_F(WindowTraceTest, FramesThatCannotBeReasonedAboutAreLeftOut)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    std::vector<QRectF> clean;
    for (int i = 0; i < 12; ++i)
        clean.push_back(i % 2 ? QRectF(100, 100, 1024, 768) : QRectF(100, 100, 800, 600));
    std::vector<QRectF> dirty = clean;
    dirty.insert(dirty.begin() + 3, QRectF(nan, 0, 800, 600));
    dirty.insert(dirty.begin() + 6, QRectF(0, 0, inf, 600));
    // Finite but absurd, so a check for NaN and infinity alone would let it through; the position
    // of -1e308 further down is the same case for x.
    dirty.insert(dirty.begin() + 8, QRectF(0, 0, 1e300, 1e300));
    dirty.insert(dirty.begin() + 9, QRectF(0, 0, 0, 0));
    dirty.push_back(QRectF(-1e308, 0, 800, 600));
    Frames frames = framesOf(dirty);
    Props expected = WindowTrace::pattern(framesOf(clean));
    Props got = WindowTrace::pattern(frames);
    // The times come from the index, so the inserted frames stretch the span: the last clean frame
    // moves from index 11 (5.5 s) to index 15 (7.5 s). The other properties have to agree.
    expected.remove(QStringLiteral("secs"));
    got.remove(QStringLiteral("secs"));
    EXPECT_EQ(got, expected);
    EXPECT_TRUE(WindowTrace::pattern(framesOf({QRectF(nan, nan, nan, nan)})).isEmpty());
}

TEST_F(WindowTraceTest, TwelveSizeChangesInTenSecondsAreReportedOnceAMinute)
{
    WindowTrace& trace = WindowTrace::shared();
    trace.start();
    flap(12);   // 11 changes
    EXPECT_TRUE(loopLines().isEmpty());
    flap(1);    // the 12th: 800x600 again
    ASSERT_EQ(loopLines(), QStringList{QStringLiteral("MTGO window 7 changed size 12 times in 10 s (resize loop?). "
                                                      "Screens: ") + kScreens});
    QStringList frames;
    // Thirteen samples surround twelve changes, and their times count from the first one: +0.00s
    // to +3.00s. "on 1" is the display's number.
    for (int i = 0; i < 13; ++i)
        frames << QStringLiteral("+%1s 100,100 %2 on 1").arg(i * 0.25, 0, 'f', 2).arg(i % 2 ? "1024x768" : "800x600");
    EXPECT_EQ(logMessages().filter(QStringLiteral("frames: ")), QStringList{QStringLiteral("frames: ") + frames.join(QStringLiteral("; "))});
    auto reports = events(QStringLiteral("window_resize_loop"));
    ASSERT_EQ(reports.size(), 1);
    const QJsonObject props = reports[0].value(QStringLiteral("props")).toObject();
    EXPECT_EQ(props.value(QStringLiteral("changes")), QJsonValue(12));
    EXPECT_EQ(props.value(QStringLiteral("screens")), QJsonValue(2));
    EXPECT_EQ(props.value(QStringLiteral("pattern")).toString(), QStringLiteral("oscillate"));
    EXPECT_EQ(props.value(QStringLiteral("sizes")), QJsonValue(2));
    EXPECT_EQ(props.value(QStringLiteral("secs")), QJsonValue(3.0));
    EXPECT_EQ(props.value(QStringLiteral("screen_w")), QJsonValue(1280));

    // Another burst of 12 changes 30 seconds later is not reported...
    clock->advance(30s);
    // The twelfth change comes roughly 33 seconds after the first report, inside the minute.
    flap(14);   // the first shows the size the window already had
    EXPECT_EQ(loopLines().size(), 1);
    // ...one more than a minute after the report is.
    clock->advance(30s);
    // By now the last report is about 66 seconds old, so this burst is reported again.
    flap(14);
    EXPECT_EQ(loopLines().size(), 2);
    EXPECT_EQ(events(QStringLiteral("window_resize_loop")).size(), 2);
    // The limit spans games.
    trace.stop();
    trace.start();
    // Twelve changes would be enough for a report, but the previous one is only seconds old and
    // stop() and start() do not clear that limit.
    flap(13);
    EXPECT_EQ(loopLines().size(), 2);
}

TEST_F(WindowTraceTest, MovesBetweenDisplaysAreLoggedButAreNoLoop)
{
    WindowTrace& trace = WindowTrace::shared();
    trace.start();
    sample(window(1400, 100, 800, 600));   // first seen on display 2: no line
    sample(window(1400, 100, 800, 600));
    EXPECT_TRUE(logMessages().filter(QStringLiteral("moved")).isEmpty());
    sample(window(100, 100, 800, 600));
    EXPECT_EQ(logMessages().filter(QStringLiteral("moved")),
              QStringList{QStringLiteral("MTGO window 7 moved to screen 1: 100,100 800x600")});
    // The window jumps by 50 with its size unchanged, so position alone must not count as a
    // change.
    for (int i = 0; i < 20; ++i)
        sample(window(i % 2 ? 100 : 150, 100, 800, 600));
    // Shows that the moves really were sampled, so the missing loop line below is not for want of
    // samples.
    EXPECT_GE(trace.samples().size(), 20u);
    EXPECT_TRUE(loopLines().isEmpty());
    sample(window(5000, 100, 800, 600));
    EXPECT_EQ(logMessages().filter(QStringLiteral("moved")).last(),
              QStringLiteral("MTGO window 7 moved to screen none: 5000,100 800x600"));

    // A new start forgets where windows were: no move line for the first sighting.
    trace.stop();
    trace.start();
    // The log still holds the earlier lines, so they are counted first. The window was last off
    // both displays, and a remembered place would therefore produce a line now.
    const qsizetype moves = logMessages().filter(QStringLiteral("moved")).size();
    sample(window(1400, 100, 800, 600));
    EXPECT_EQ(logMessages().filter(QStringLiteral("moved")).size(), moves);
}

TEST_F(WindowTraceTest, OnlyTheGamesOrdinaryWindowsOfAUsefulSizeAreSampled)
{
    const pid_t other = table->add("/usr/bin/editor", QStringLiteral("/usr/bin/editor"));
    WindowTrace& trace = WindowTrace::shared();
    trace.start();
    for (int i = 0; i < 14; ++i) {
        // The sizes alter from sample to sample, so 14 rounds would be reported as a loop if one
        // of these windows were followed.
        const int w = i % 2 ? 420 : 400;
        // Window 8 is one short of the least width of 300, window 9 one short of the least height
        // of 200; the others have a fitting size but are hidden, override or another program's.
        sample(window(10, 10, 299, 400 + i, 8) + window(10, 10, w, 199, 9) + window(10, 10, w, 300, 10, "hidden") +
               window(10, 10, w, 300, 11, "override") +
               QStringLiteral("%1 10 10 %2 300 id=12\n").arg(other).arg(w).toLatin1());
    }
    EXPECT_TRUE(trace.samples().empty());
    EXPECT_TRUE(loopLines().isEmpty());
    // Exactly the least size, which is still accepted, and for a window number that was turned
    // down before.
    sample(window(10, 10, 300, 200, 8));
    EXPECT_EQ(trace.samples().size(), 1u);
}

TEST_F(WindowTraceTest, NothingIsSampledWhileTheUserDragsOrJustDid)
{
    WindowTrace& trace = WindowTrace::shared();
    trace.start();
    flap(6);
    EXPECT_EQ(trace.samples().size(), 6u);
    // A button held: the samples go and none are taken.
    sample(window(100, 100, 800, 600) + "pointer 400 300 down\n");
    EXPECT_TRUE(trace.samples().empty());
    sample(window(100, 100, 1024, 768) + "pointer 420 310 down\n");
    EXPECT_TRUE(trace.samples().empty());
    // Released: until 1.5 seconds after the drag nothing is taken either.
    for (int i = 0; i < 5; ++i) {
        // The parentheses matter: + binds tighter than ?:, so without them the pointer line would
        // be added to the second window alone.
        sample((i % 2 ? window(100, 100, 1024, 768) : window(100, 100, 800, 600)) + "pointer 420 310\n");
        EXPECT_TRUE(trace.samples().empty()) << i;
    }
    // The sixth sample after the last one with the button down: 6 * 0.25 = 1.5 s, the first moment
    // at which samples are taken again.
    sample(window(100, 100, 800, 600) + "pointer 420 310\n");
    EXPECT_EQ(trace.samples().size(), 1u);
    // A click without moving empties the samples while the button is held,
    // but it is no drag: the next sample is taken.
    sample(window(100, 100, 1024, 768) + "pointer 420 310 down\n");
    EXPECT_TRUE(trace.samples().empty());
    sample(window(100, 100, 1024, 768) + "pointer 420 310\n");
    EXPECT_EQ(trace.samples().size(), 1u);
    // Eight samples of 0.25 s have passed since the drag was last seen, hence 2; had the click
    // counted as a drag, the value would be smaller.
    EXPECT_EQ(WindowTrace::pattern({{clock->now(), QRectF(0, 0, 400, 300)}}).value(QStringLiteral("drag_ago")),
              QVariant(2));
    EXPECT_TRUE(loopLines().isEmpty());
}

TEST_F(WindowTraceTest, TheTraceStopsWhenTheGameIsGone)
{
    WindowTrace& trace = WindowTrace::shared();
    trace.start();
    flap(5);
    ASSERT_FALSE(trace.samples().empty());
    table->remove(game);
    // The window is still in the list, so it is the missing process that ends the trace.
    sample(window(100, 100, 800, 600));
    EXPECT_FALSE(trace.sampling());
    EXPECT_TRUE(trace.samples().empty());
    // Stopping must also leave no timer waiting on the fake clock.
    EXPECT_EQ(clock->pending(), 0);
}

namespace {
// One process whose number is taken over by another program.
class OneProcess final : public platform::ProcessTable {
public:
    pid_t pid = 4242;
    QByteArray commandLine = R"(C:\MTGO.exe)";
    quint64 cpu = 9'000'000'000ULL;

    std::vector<pid_t> find(const QString& pattern) override
    {
        return platform::commandLineMatches(pattern, commandLine) ? std::vector<pid_t>{pid} : std::vector<pid_t>{};
    }
    std::vector<platform::ProcessInfo> list() override { return {{pid, commandLine, QString()}}; }
    std::optional<qint64> residentBytes(pid_t) override { return 0; }
    std::optional<quint64> cpuTimeNs(pid_t p) override { return p == pid ? std::optional(cpu) : std::nullopt; }
    bool kill(pid_t, int) override { return false; }
    // Stays true after the takeover, so asking whether the number exists cannot reveal the new
    // owner.
    bool exists(pid_t p) override { return p == pid; }
};
} // namespace

TEST_F(WindowTraceTest, AProcessNumberTakenOverByAnotherProgramIsNotFollowed)
{
    OneProcess processes;
    platform::ProcessTable::install(&processes);
    WindowTrace& trace = WindowTrace::shared();
    trace.start();
    const auto line = [&](int id, int x) { return QStringLiteral("4242 %1 100 800 600 id=%2\n").arg(x).arg(id).toLatin1(); };
    sample(line(7, 100));
    sample(line(7, 100));
    EXPECT_TRUE(trace.sampling());
    // The game ends and, within the 5 seconds, its number goes to a new program.
    processes.commandLine = "/usr/bin/other";
    // From 9 s down to 2 ms: the processor time of one process never falls, so a lower value means
    // a different process.
    processes.cpu = 2'000'000;
    sample(line(9, 1400));
    EXPECT_FALSE(trace.sampling());
    EXPECT_TRUE(logMessages().filter(QStringLiteral("MTGO window 9")).isEmpty());
    // The local table is about to go out of scope, so the fixture's own is put back before the
    // test ends.
    platform::ProcessTable::install(table.get());
}

namespace {
// A real process (a sleeping child) under the game's command line, with a
// handle that follows it; queries counted.
class HandledProcess final : public platform::ProcessTable {
public:
    explicit HandledProcess(pid_t pid) : pid(pid) {}
    pid_t pid;
    QByteArray commandLine = R"(C:\MTGO.exe)";
    int finds = 0;
    int cpuReads = 0;

    std::vector<pid_t> find(const QString& pattern) override
    {
        ++finds;
        return platform::commandLineMatches(pattern, commandLine) ? std::vector<pid_t>{pid} : std::vector<pid_t>{};
    }
    std::vector<platform::ProcessInfo> list() override { return {{pid, commandLine, QString()}}; }
    std::optional<qint64> residentBytes(pid_t) override { return 0; }
    std::optional<quint64> cpuTimeNs(pid_t) override
    {
        ++cpuReads;
        return 1;
    }
    bool kill(pid_t, int) override { return false; }
    bool exists(pid_t p) override { return p == pid; }
    // A pidfd needs a real process, which is why this test starts a child. It stays tied to that
    // process even when the number is reused; a failed call yields -1, as does another number.
    int openHandle(pid_t p) override { return p == pid ? static_cast<int>(::syscall(SYS_pidfd_open, p, 0)) : -1; }
};
} // namespace

TEST_F(WindowTraceTest, AGameFollowedThroughItsHandleCostsNoTableQueryPerSample)
{
    platform::SpawnOptions o;
    o.program = QStringLiteral("/bin/sleep");
    o.arguments = {QStringLiteral("600")};
    // A game of this launcher's prefix.
    o.environment = platform::currentEnvironment();
    (*o.environment)[QStringLiteral("WINEPREFIX")] = Paths::prefix();
    auto child = platform::ChildProcess::start(o);
    ASSERT_TRUE(child->started());
    HandledProcess processes(child->pid());
    platform::ProcessTable::install(&processes);
    WindowTrace& trace = WindowTrace::shared();
    trace.start();
    const QByteArray line = QStringLiteral("%1 100 100 800 600 id=7\n").arg(child->pid()).toLatin1();
    sample(line);
    ASSERT_TRUE(trace.sampling());
    EXPECT_EQ(processes.finds, 1);
    // A minute of samples: no walk of the table, no read of its time.
    for (int i = 0; i < 240; ++i)
        sample(line);
    EXPECT_TRUE(trace.sampling());
    EXPECT_EQ(processes.finds, 1);
    EXPECT_EQ(processes.cpuReads, 0);
    // It ends and its number goes to another program at once: the next
    // sample looks the game up again, finds none and stops.
    child->sendSignal(SIGKILL);
    // Waiting makes sure the child has ended before the next sample looks at its handle.
    child->waitBlocking();
    // This has to change before the sample: find() goes by the command line and would otherwise
    // report the dead child as the game again.
    processes.commandLine = "/usr/bin/other";
    sample(line);
    EXPECT_FALSE(trace.sampling());
    EXPECT_EQ(processes.finds, 2);
    platform::ProcessTable::install(table.get());
}

TEST_F(WindowTraceTest, WithoutAWindowListTheTraceStopsWithOneLine)
{
    const struct {
        const char* name;
        std::optional<QByteArray> windows;
    } cases[] = {{"the scripted list is missing", root().toLocal8Bit() + "/no-such-list"}, {"no X display", std::nullopt}};
    for (const auto& c : cases) {
        // A fresh fixture for each case empties the log, so exactly one line can be expected each
        // time.
        TearDown();
        SetUp();
        // Must follow SetUp(), which sets this variable itself.
        ScopedEnv list("CORVELLE_WINDOWS", c.windows);
        WindowTrace::shared().start();
        // Eight sampling intervals, enough to show that the line is not repeated.
        clock->advance(2s);
        EXPECT_FALSE(WindowTrace::shared().sampling()) << c.name;
        EXPECT_EQ(logMessages().filter(QStringLiteral("MTGO window trace stopped")),
                  QStringList{QStringLiteral("MTGO window trace stopped: there is no window list (no X display, or it went away)")})
            << c.name;
    }
}
