// Screen-recording access as the launcher sees it: the probe, the state a
// refusal leaves (note, intro, re-check), the grant that starts Remote Play
// at the next re-check, a probe that never answers, and the intro's
// actions.

#include "tests/remote/RemoteFixture.h"

#include "RemoteBeta/RemoteHelper.h"
#include "Settings.h"
#include "tests/kit/Coro.h"
#include "tests/kit/Kit.h"

#include <QFile>
#include <QMetaProperty>

using namespace remotetest;
using namespace std::chrono_literals;

namespace {

class ScreenAccess : public RemoteTest {};

RemoteHelper& helper()
{
    return RemoteHelper::shared();
}

const QString kAccessText = QStringLiteral(
    "Remote Play shows the MTGO window on your device. For that, allow Corvelle to record the screen in System Settings, "
    "then open Corvelle again.");

int probes()
{
    return static_cast<int>(helperCalls(QStringLiteral("probe")).size());
}

QList<QJsonObject> accessEvents()
{
    QList<QJsonObject> out;
    for (const QJsonObject& e : events(QStringLiteral("remote_screen_access")))
        out << e.value(QStringLiteral("props")).toObject();
    return out;
}

} // namespace

TEST_F(ScreenAccess, ARefusalLeavesTheNoteTheIntroForThePlayerOnlyAndOneEvent)
{
    setAccess("7");
    // The launcher's own start never offers the intro.
    ASSERT_TRUE(kit::await(helper().start(false)));
    EXPECT_TRUE(helper().needsScreenAccess());
    EXPECT_EQ(helper().noteText(), kAccessText);
    EXPECT_FALSE(helper().showAccessIntro());
    EXPECT_FALSE(helper().running());
    // The player's start does, until the intro has been gone through.
    ASSERT_TRUE(kit::await(helper().start(true)));
    EXPECT_TRUE(helper().showAccessIntro());
    helper().continueAccess();
    EXPECT_FALSE(helper().showAccessIntro());
    ASSERT_TRUE(kit::await(helper().start(true)));
    EXPECT_FALSE(helper().showAccessIntro());
    EXPECT_EQ(starts(), 0);
    helper().stop();
    EXPECT_FALSE(helper().needsScreenAccess());
    EXPECT_FALSE(helper().note().has_value());
    // One refusal event for the refused spell, saying whether this computer
    // was paired before.
    const QList<QJsonObject> refused{
        QJsonObject{{QStringLiteral("granted"), false}, {QStringLiteral("paired_before"), false}}};
    EXPECT_EQ(accessEvents(), refused);
    EXPECT_EQ(probes(), 3);
}

TEST_F(ScreenAccess, AGrantStartsTheHelperAtTheNextRecheck)
{
    userDefaults().setValue(QStringLiteral("remoteApproved"), true);
    setAccess("1");
    ASSERT_TRUE(kit::await(helper().start(true)));
    ASSERT_TRUE(helper().needsScreenAccess());
    // The re-check's answer as the launcher has it, not only the probe's
    // record: a re-check while a probe is still under way probes nothing.
    int answers = 0;
    QObject scope;
    QObject::connect(&helper(), &RemoteHelper::probeFinished, &scope, [&answers] { ++answers; });
    clock->advance(3s);
    ASSERT_TRUE(waitFor([&] { return probes() == 2 && answers == 1; }));
    settle();
    EXPECT_FALSE(helper().running());

    setAccess("granted");
    clock->advance(3s);
    ASSERT_TRUE(waitFor([] { return RemoteHelper::shared().running(); }));
    EXPECT_FALSE(helper().needsScreenAccess());
    EXPECT_FALSE(helper().note().has_value());
    EXPECT_FALSE(helper().showAccessIntro());
    EXPECT_EQ(accessEvents(),
              (QList<QJsonObject>{
                  QJsonObject{{QStringLiteral("granted"), false}, {QStringLiteral("paired_before"), true}},
                  QJsonObject{{QStringLiteral("granted"), true}},
              }));
    // The re-check is over: no more probes.
    const int before = probes();
    clock->advance(9s);
    settle();
    EXPECT_EQ(probes(), before);
}

TEST_F(ScreenAccess, TheRecheckStopsOnceTheSwitchIsOff)
{
    setAccess("1");
    ASSERT_TRUE(kit::await(helper().start(false)));
    Settings::shared().setProtectedMode(false);
    clock->advance(3s);
    settle();
    clock->advance(9s);
    settle();
    EXPECT_EQ(probes(), 1);
    EXPECT_EQ(starts(), 0);
}

TEST_F(ScreenAccess, AProbeThatNeverAnswersIsKilledAfterTwoSecondsAndCountsAsRefused)
{
    setAccess("1");
    ASSERT_TRUE(kit::await(helper().start(false)));
    setAccess("hang");
    clock->advance(3s);   // the re-check's probe hangs
    ASSERT_TRUE(waitFor([] { return probes() == 2; }));
    const qint64 probe = helperCalls(QStringLiteral("probe")).last().value(QStringLiteral("pid")).toInteger();
    EXPECT_TRUE(alive(probe));
    // A start meanwhile waits for that answer; it never probes beside it.
    bool done = false;
    QCoro::connect(helper().start(true), &helper(), [&done] { done = true; });
    settle();

    clock->advance(std::chrono::milliseconds(RemoteHelper::probeLimitMs));
    ASSERT_TRUE(waitFor([&] { return !alive(probe); }));
    EXPECT_TRUE(helper().needsScreenAccess());
    int known = 2;
    for (int round = 0; !done; ++round) {
        ASSERT_LT(round, 5);
        ASSERT_TRUE(waitFor([&] { return done || probes() > known; }));
        if (!done) {
            known = probes();
            // A probe of its own, after the first had ended.
            EXPECT_FALSE(alive(probe));
            clock->advance(std::chrono::milliseconds(RemoteHelper::probeLimitMs));
        }
    }
    EXPECT_FALSE(helper().running());
    EXPECT_TRUE(helper().needsScreenAccess());
    for (const QJsonObject& p : helperCalls(QStringLiteral("probe")))
        EXPECT_TRUE(waitFor([&] { return !alive(p.value(QStringLiteral("pid")).toInteger()); }));
    EXPECT_EQ(logMessages().filter(QStringLiteral("screen-access probe")).size(), probes() - 1);
    EXPECT_EQ(logMessages().filter(QStringLiteral("screen-access probe")).first(),
              QStringLiteral("remote play: the screen-access probe gave no answer within 2 s; counted as refused"));
}

TEST_F(ScreenAccess, AStopWhileTheProbeRunsStartsNothingAndLeavesTheStopsState)
{
    setAccess("hang");
    bool done = false;
    QCoro::connect(helper().start(true), &helper(), [&done] { done = true; });
    ASSERT_TRUE(waitFor([] { return probes() == 1; }));
    helper().stop();
    setAccess("granted");
    clock->advance(std::chrono::milliseconds(RemoteHelper::probeLimitMs));
    ASSERT_TRUE(waitFor([&] { return done; }));
    EXPECT_FALSE(helper().running());
    EXPECT_FALSE(helper().needsScreenAccess());
    EXPECT_FALSE(helper().showAccessIntro());
    EXPECT_FALSE(helper().note().has_value());
    clock->advance(9s);
    settle();
    EXPECT_EQ(starts(), 0);
}

TEST_F(ScreenAccess, TheViewsReachEveryOperationTheyNeed)
{
    const QMetaObject* meta = helper().metaObject();
    for (const char* method : {"startByPlayer()", "stopByPlayer()", "showScreenAccess()", "continueAccess()", "declineAccess()"})
        EXPECT_GE(meta->indexOfMethod(method), 0) << method;
    for (const char* property : {"running", "pairNumber", "approved", "ipadConnected", "note", "needsScreenAccess",
                                 "showAccessIntro", "approvedBefore", "available", "systemSupported"})
        EXPECT_GE(meta->indexOfProperty(property), 0) << property;
    EXPECT_TRUE(meta->property(meta->indexOfProperty("showAccessIntro")).isWritable());
    EXPECT_TRUE(helper().property("available").toBool());
    EXPECT_TRUE(helper().property("systemSupported").toBool());

    // The switch turned on and off from a view.
    ASSERT_TRUE(QMetaObject::invokeMethod(&helper(), "startByPlayer"));
    ASSERT_TRUE(waitFor([this] { return RemoteHelper::shared().running() && starts() == 1; }));
    ASSERT_TRUE(QMetaObject::invokeMethod(&helper(), "stopByPlayer"));
    EXPECT_FALSE(helper().running());
    EXPECT_EQ(kit::readFile(RemoteHelper::stopReasonFile()), "player");
    helper().setProperty("showAccessIntro", true);
    EXPECT_TRUE(helper().showAccessIntro());
}

TEST_F(ScreenAccess, AProbeCutOffTakesWhatItStartedWithIt)
{
    // The probe starts a process that ignores SIGTERM and SIGHUP and leaves
    // it behind when it is cut off.
    setAccess("hang-fork");
    bool done = false;
    QCoro::connect(helper().start(false), &helper(), [&done] { done = true; });
    ASSERT_TRUE(waitFor([] { return !helperCalls(QStringLiteral("child")).isEmpty(); }));
    const qint64 probe = helperCalls(QStringLiteral("probe")).last().value(QStringLiteral("pid")).toInteger();
    const qint64 child = helperCalls(QStringLiteral("child")).last().value(QStringLiteral("pid")).toInteger();
    ASSERT_GT(child, 0);
    EXPECT_TRUE(alive(child));
    clock->advance(std::chrono::milliseconds(RemoteHelper::probeLimitMs));
    ASSERT_TRUE(waitFor([&] { return done; }));
    EXPECT_TRUE(waitFor([&] { return !alive(probe) && !alive(child); }));
    EXPECT_TRUE(helper().needsScreenAccess());
}
