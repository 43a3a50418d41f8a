// The ClickOnce start watch: its waiting reports, the idle test (own window,
// progress, processor time against the baseline), one restart after 45 idle
// passes and the failure after the next 45, and a service that ends between
// two queries.

#include "tests/monitor/MonitorFixture.h"

#include "Settings.h"
#include "tests/kit/Kit.h"

using namespace apptest;
using namespace monitortest;

namespace {

class ClickOnceWatchTest : public MonitorTest {
protected:
    // The window list the launcher reads: one "pid x y width height
    // [hidden]" line per window; no file, no window system.
    static void windows(const QByteArray& lines) { kit::writeFile(root() + QStringLiteral("/windows"), lines); }
    static void noWindowSystem() { QFile::remove(root() + QStringLiteral("/windows")); }
    const ClickOnceWatch& watch() { return monitor().clickOnce(); }
};

constexpr quint64 kSecond = 1'000'000'000;

} // namespace

TEST_F(ClickOnceWatchTest, OneWaitingReportPerTwoMinutesWhileTheServiceRuns)
{
    startLaunch();
    passes(64);   // 128 s after Play, neither process yet
    // A service at work: a window of its own (a ClickOnce dialog).
    const pid_t service = table.add(kService);
    windows(QByteArray::number(service) + " 10 10 400 300\n");
    engine().setClientProgress(0.4);
    passes(1);
    EXPECT_EQ(eventNames(), QStringList{QStringLiteral("launch_waiting")});
    EXPECT_EQ(lastEvent(QStringLiteral("launch_waiting")),
              (Props{{QStringLiteral("seconds"), 130}, {QStringLiteral("client_progress"), 40}}));
    // Nothing more within the same two minutes; the next at 240 s, without
    // a progress once none is known.
    passes(54);
    EXPECT_EQ(eventNames(), QStringList{QStringLiteral("launch_waiting")});
    engine().setClientProgress(std::nullopt);
    passes(1);
    ASSERT_EQ(eventNames(), QStringList(2, QStringLiteral("launch_waiting")));
    EXPECT_EQ(lastEvent(QStringLiteral("launch_waiting")), (Props{{QStringLiteral("seconds"), 240}}));
    // Away for three minutes: one report for the step it comes back in.
    table.remove(service);
    passes(89);
    windows(QByteArray::number(table.add(kService)) + " 10 10 400 300\n");
    passes(1);
    EXPECT_EQ(eventNames(), (QStringList(3, QStringLiteral("launch_waiting"))));
    EXPECT_EQ(lastEvent(QStringLiteral("launch_waiting")), (Props{{QStringLiteral("seconds"), 420}}));
    EXPECT_EQ(watch().waitReports(), 3);
    EXPECT_TRUE(engine().phase().is(Phase::Kind::launching));
}

TEST_F(ClickOnceWatchTest, WhatCountsAsIdle)
{
    struct Case {
        const char* name;
        std::function<void(pid_t service)> change;
        bool idle;
    };
    const Case cases[] = {
        {"nothing changed", [](pid_t) {}, true},
        {"a window of its own on screen", [](pid_t s) { windows(QByteArray::number(s) + " 10 10 400 300\n"); }, false},
        {"a hidden window of its own", [](pid_t s) { windows(QByteArray::number(s) + " 10 10 400 300 hidden\n"); }, true},
        {"a window of another process", [](pid_t s) { windows(QByteArray::number(s + 1) + " 10 10 400 300\n"); }, true},
        {"no window list", [](pid_t) { noWindowSystem(); }, true},
        {"progress from none to 0", [this](pid_t) { engine().setClientProgress(0.0); }, false},
        {"100 ms of processor time", [this](pid_t s) { table.addCpuTime(s, ClickOnceWatch::idleCpuNs); }, true},
        {"a little more than 100 ms", [this](pid_t s) { table.addCpuTime(s, ClickOnceWatch::idleCpuNs + 1); }, false},
        {"less processor time than the baseline", [this](pid_t s) { table.setCpuTime(s, kSecond - 1); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        windows("");
        startLaunch();
        const pid_t service = table.add(kService, QString(), 0, kSecond);
        // The first pass is active (the baseline moves to 1 s), the second idle.
        passes(2);
        ASSERT_EQ(watch().cpuBaseline(), kSecond);
        ASSERT_EQ(watch().idleTicks(), 1);
        c.change(service);
        passes(1);
        EXPECT_EQ(watch().idleTicks(), c.idle ? 2 : 0);
        // The baseline moves only on an active pass.
        const std::optional<quint64> cpu = table.cpuTimeNs(service);
        EXPECT_EQ(watch().cpuBaseline(), c.idle ? kSecond : *cpu);
        EXPECT_EQ(monitor().passCounter(), 0);
    }
}

TEST_F(ClickOnceWatchTest, RestartedOnceAfterItStaysIdleThenGivenUp)
{
    startLaunch();
    table.add(kService, QString(), 0, kSecond);
    // One active pass, then 44 idle ones are tolerated.
    passes(45);
    EXPECT_EQ(watch().idleTicks(), 44);
    EXPECT_EQ(eventNames(), QStringList());
    // The 45th restarts ClickOnce.
    passes(1);
    EXPECT_EQ(table.processes().size(), 0u);
    ASSERT_TRUE(kit::spinUntil([&] { return wineserverKills() == 1; }));
    pauseEnds();
    ASSERT_TRUE(kit::spinUntil([&] { return wineCalls().filter(QStringLiteral("rundll32.exe")).size() == 1; }));
    EXPECT_EQ(effects.filter(QStringLiteral("event ")), QStringList{QStringLiteral("event clickonce_stuck restarts=0")});
    effects.clear();
    EXPECT_TRUE(logMessages().contains(QStringLiteral("ClickOnce idle for 90 s, restarting it")));
    EXPECT_EQ(engine().stepText(), QStringLiteral("Checking for MTGO updates again…"));
    EXPECT_TRUE(engine().phase().is(Phase::Kind::launching));
    EXPECT_EQ(watch().restarts(), 1);
    EXPECT_EQ(watch().idleTicks(), 0);

    // ClickOnce comes back and stays idle again: given up.
    table.add(kService, QString(), 0, 2 * kSecond);
    passes(45);
    EXPECT_EQ(watch().idleTicks(), 44);
    passes(1);
    ASSERT_TRUE(kit::spinUntil([&] { return !engine().monitorRunning(); }));
    // Two minutes after Play it reports the wait as well.
    EXPECT_EQ(effects.filter(QStringLiteral("event ")),
              (QStringList{QStringLiteral("event launch_waiting seconds=121"), QStringLiteral("event clickonce_stuck restarts=1")}));
    EXPECT_TRUE(logMessages().contains(QStringLiteral("ClickOnce idle again after a restart, giving up")));
    EXPECT_EQ(engine().phase(), Phase::failed(QStringLiteral("The MTGO update check stopped responding. Press Retry, then Play.")));
    EXPECT_EQ(wineCalls().filter(QStringLiteral("rundll32.exe")).size(), 1);

    // A new launch may restart ClickOnce once again; the baselines stay.
    engine().monitor().newLaunch();
    EXPECT_EQ(watch().restarts(), 0);
    EXPECT_EQ(watch().cpuBaseline(), 2 * kSecond);
}

TEST_F(ClickOnceWatchTest, AServiceThatEndsBetweenTwoQueriesResetsTheIdlePasses)
{
    startLaunch();
    table.add(kService, QString(), 0, kSecond);
    passes(11);
    ASSERT_EQ(watch().idleTicks(), 10);
    // Found by the running test, gone for the process-id query.
    table.setVanishAfterFind(true);
    passes(1);
    table.setVanishAfterFind(false);
    EXPECT_EQ(watch().idleTicks(), 0);
    EXPECT_EQ(monitor().passCounter(), 0);
    EXPECT_EQ(eventNames(), QStringList());
    EXPECT_TRUE(engine().phase().is(Phase::Kind::launching));
}
