// The application delegate in process: the quit request per phase with its
// bounded flush, the last window, and the normal start's order of rules.

#include "tests/app/AppFixture.h"

#include "App/AppDelegate.h"
#include "Analytics.h"
#include "Brand.h"
#include "Clock.h"
#include "tests/kit/Coro.h"
#include "Engine/Engine.h"
#include "tests/kit/FakeInstall.h"
#include "tests/kit/HttpTestServer.h"
#include "tests/kit/Kit.h"
#include "tests/kit/PrivateSystemBus.h"
#include "Paths.h"
#include "RemoteBeta/RemoteHelper.h"
#include "RemoteBeta/StayAwake.h"
#include "Settings.h"
#include "Protected/Sandbox.h"
#include "common/User.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace apptest;

namespace {

class Delegate : public ::testing::Test {
protected:
    void SetUp() override
    {
        freshStart();
        qputenv("CORVELLE_NOTIFY_STANDIN", QFile::encodeName(root() + QStringLiteral("/notify")));
        kit::writeFile(root() + QStringLiteral("/notify"), "status=2\n");
    }
    void TearDown() override
    {
        Clock::install(nullptr);
        kit::writeFile(root() + QStringLiteral("/Test.app/Contents/Info.plist"), m_plainPlist);
        Brand::resetForTests();
    }

    // Sends usage events to the loopback server from here on.
    void useService(const kit::HttpTestServer& server)
    {
        m_plainPlist = kit::readFile(root() + QStringLiteral("/Test.app/Contents/Info.plist"));
        QByteArray plist = m_plainPlist;
        plist.replace("</dict>", "<key>MTGOServiceURL</key><string>" + server.url().toUtf8() + "/</string></dict>");
        kit::writeFile(root() + QStringLiteral("/Test.app/Contents/Info.plist"), plist);
        Brand::resetForTests();
    }

    QList<QJsonObject> queuedEvents() const
    {
        QList<QJsonObject> out;
        const auto doc = QJsonDocument::fromJson(kit::readFile(support() + QStringLiteral("/analytics-queue.json")));
        for (const auto& v : doc.array())
            out << v.toObject();
        return out;
    }

    // drawWindow: the fixture stands in for the launcher window, which draws
    // its first frame as soon as it is asked for.
    std::unique_ptr<AppDelegate> makeDelegate(QStringList args = {}, bool drawWindow = true)
    {
        auto d = std::make_unique<AppDelegate>(QStringList{QStringLiteral("Corvelle")} + args);
        d->setTerminateHandler([this](int status) {
            ++m_ended;
            m_status = status;
        });
        AppDelegate* raw = d.get();
        if (drawWindow)
            QObject::connect(raw, &AppDelegate::windowWanted, raw, [this, raw] {
                raw->windowDrawn();
                ++m_drawn;
            }, Qt::QueuedConnection);
        return d;
    }

    int m_ended = 0;
    int m_status = -1;
    // Frames "drawn" by the stand-in window; the start's rest has run after one.
    int m_drawn = 0;
    QByteArray m_plainPlist;
};

} // namespace

TEST_F(Delegate, SettingChangesReachTheEventQueueAndTheKeepAwakeHoldAfterTheAssignment)
{
    kit::HttpTestServer server;
    useService(server);
    auto d = makeDelegate();
    Settings& settings = Settings::shared();
    const QString queue = support() + QStringLiteral("/analytics-queue.json");

    // Turning usage sharing off discards the queue, after the assignment
    // has returned; the value that was assigned decides.
    Analytics::shared().track(QStringLiteral("one"));
    settings.setShareUsage(true);
    kit::spin(0);
    EXPECT_EQ(Analytics::shared().queued(), 1);
    settings.setShareUsage(false);
    EXPECT_TRUE(QFile::exists(queue));
    settings.setShareUsage(true);
    ASSERT_TRUE(kit::spinUntil([&] { return !QFile::exists(queue); }));
    EXPECT_EQ(Analytics::shared().queued(), 0);

    // The keep-awake hold follows the Remote Play switch and its keep-on
    // choice.
    kit::LogindStandIn logind(systemBusAddress());
    ASSERT_TRUE(logind.ok());
    RemoteHelper::shared().preview(true, std::nullopt, false, false, false);
    settings.setProtectedMode(true);
    settings.setKeepRemoteOn(true);
    EXPECT_FALSE(StayAwake::held());
    ASSERT_TRUE(kit::spinUntil([] { return StayAwake::held(); }));
    settings.setKeepRemoteOn(false);
    ASSERT_TRUE(kit::spinUntil([] { return !StayAwake::held(); }));
    EXPECT_EQ(logMessages().count(QStringLiteral("remote play: the Mac may sleep again")), 1);
    RemoteHelper::shared().preview(false, std::nullopt, false, false, false);
    settings.setProtectedMode(false);
    kit::spin(0);
}

TEST_F(Delegate, RunningAndReadyQuitAtOnceWithoutAnEvent)
{
    kit::HttpTestServer server;
    useService(server);
    for (const Phase::Kind kind : {Phase::Kind::running, Phase::Kind::ready, Phase::Kind::installing}) {
        Engine::shared().setPhase(kind);
        auto d = makeDelegate();
        EXPECT_EQ(d->applicationShouldTerminate(), AppDelegate::TerminateReply::now);
    }
    EXPECT_TRUE(queuedEvents().isEmpty());
    EXPECT_EQ(server.requests().size(), 0);
}

TEST_F(Delegate, QuitOnTheInstallScreenRecordsWholeSecondsAndFlushesForAtMostThreeSeconds)
{
    kit::HttpTestServer server;
    server.route("/events", kit::Response::hanging());
    useService(server);
    FakeClock clock;
    Clock::install(&clock);
    auto d = makeDelegate();
    Engine::shared().setPhase(Phase::Kind::needsInstall);
    clock.advance(std::chrono::milliseconds(42'700));

    d->requestQuit();
    EXPECT_TRUE(d->quitPending());
    const auto events = queuedEvents();
    ASSERT_FALSE(events.isEmpty());
    const QJsonObject props = events.last().value(QStringLiteral("props")).toObject();
    EXPECT_EQ(events.last().value(QStringLiteral("name")).toString(), QStringLiteral("install_screen_closed"));
    EXPECT_EQ(props.value(QStringLiteral("seconds")).toVariant().toLongLong(), 42);
    EXPECT_EQ(props.value(QStringLiteral("phase")).toString(), QStringLiteral("needsInstall"));

    // The send hangs; nothing ends before the bound.
    kit::spinUntil([&] { return !server.requests().isEmpty(); });
    ASSERT_EQ(server.requests().size(), 1);
    clock.advance(std::chrono::milliseconds(2'900));
    kit::spin(50);
    EXPECT_EQ(m_ended, 0);
    d->requestQuit();   // a second request while one waits changes nothing
    clock.advance(std::chrono::milliseconds(200));
    kit::spinUntil([&] { return m_ended != 0; });
    EXPECT_EQ(m_ended, 1);
    EXPECT_EQ(m_status, 0);
    EXPECT_FALSE(logMessages().contains(
        QStringLiteral("quit: the event upload did not stop in time; quitting without it")));
    // The event that was not sent stays queued for the next run.
    EXPECT_FALSE(queuedEvents().isEmpty());
    server.stop();
}

TEST_F(Delegate, QuitWhileLaunchingRecordsTheLaunchReport)
{
    kit::HttpTestServer server;
    server.route("/events", kit::Response{});
    useService(server);
    Engine::shared().setPhase(Phase::Kind::launching);
    auto d = makeDelegate();
    EXPECT_EQ(d->applicationShouldTerminate(), AppDelegate::TerminateReply::later);
    kit::spinUntil([&] { return m_ended != 0; });
    EXPECT_EQ(m_ended, 1);   // ends as soon as the send has finished
    ASSERT_GE(server.requests().size(), 1);
    const QJsonObject body = QJsonDocument::fromJson(server.requests().first().body).object();
    const QJsonArray sent = body.value(QStringLiteral("events")).toArray();
    ASSERT_FALSE(sent.isEmpty());
    const QJsonObject event = sent.last().toObject();
    EXPECT_EQ(event.value(QStringLiteral("name")).toString(), QStringLiteral("launch_abandoned"));
    EXPECT_TRUE(event.value(QStringLiteral("props")).toObject().contains(QStringLiteral("clickonce")));
}

TEST_F(Delegate, LastWindowQuitsExceptWhileTheGameLaunchesOrRuns)
{
    auto d = makeDelegate();
    const struct {
        Phase phase;
        bool quits;
    } cases[] = {
        {Phase::Kind::running, false},     {Phase::Kind::launching, false}, {Phase::Kind::ready, true},
        {Phase::Kind::needsInstall, true}, {Phase::failed(QStringLiteral("x")), true},
    };
    for (const auto& c : cases) {
        Engine::shared().setPhase(c.phase);
        EXPECT_EQ(d->applicationShouldTerminateAfterLastWindowClosed(), c.quits) << c.phase.logName().toStdString();
    }
    EXPECT_FALSE(d->applicationShouldHandleReopen(false));
}

TEST_F(Delegate, RemotePlaySwitchIsTurnedOffAtStartWhenNotKeptOn)
{
    userDefaults().setValue(QStringLiteral("remoteApproved"), true);
    Settings::shared().setProtectedMode(true);
    auto d = makeDelegate();
    d->applicationDidFinishLaunching();
    kit::spin(50);
    EXPECT_FALSE(Settings::shared().protectedMode());
    EXPECT_TRUE(Settings::shared().remoteOffWithGame());
    EXPECT_TRUE(RemoteHelper::shared().noteText().isEmpty());   // no start was tried
    EXPECT_TRUE(Engine::shared().phase().is(Phase::Kind::needsInstall));
}

TEST_F(Delegate, RemotePlaySwitchStaysOnWhenKeptOn)
{
    Settings::shared().setProtectedMode(true);
    Settings::shared().setKeepRemoteOn(true);
    auto d = makeDelegate();
    d->applicationDidFinishLaunching();
    kit::spin(50);
    EXPECT_TRUE(Settings::shared().protectedMode());
    EXPECT_FALSE(RemoteHelper::shared().noteText().isEmpty());   // a start was tried
    Settings::shared().setProtectedMode(false);
    Settings::shared().setKeepRemoteOn(false);
}

// A self-test that was cut short left its canary in the home folder and its
// marker in the real game folder: the next start sweeps them.
TEST_F(Delegate, WhatAnInterruptedSelfTestLeftIsSweptAtTheStart)
{
    const QString canary = qEnvironmentVariable("HOME") + QStringLiteral("/.corvelle-canary-0C0FFEE0.txt");
    const QString marker = Paths::prefix() + QStringLiteral("/drive_c/selftest-home-0C0FFEE0.txt");
    ASSERT_TRUE(kit::writeFile(canary, "CANARY-0C0FFEE0"));
    ASSERT_TRUE(kit::writeFile(marker, "home"));
    auto d = makeDelegate();
    d->applicationDidFinishLaunching();
    EXPECT_FALSE(QFileInfo::exists(canary));
    EXPECT_FALSE(QFileInfo::exists(marker));
    QDir(Paths::prefix()).removeRecursively();
}

TEST_F(Delegate, AutoStartFlags)
{
    // The test bundle has no install script: an installation shows as its
    // clear failure.
    const QString installLine =
        QStringLiteral("install: failed: ") + root() + QStringLiteral("/Test.app/Contents/Resources/payload/install.sh is missing");
    const QString playLine = QStringLiteral("phase → launching");
    const struct {
        QStringList args;
        bool installed;
        bool showLauncher;
        bool installs;
        bool plays;
    } cases[] = {
        {{}, false, true, false, false},
        {{QStringLiteral("--play")}, false, true, false, false},
        {{}, false, false, false, false},
        {{QStringLiteral("--auto")}, false, false, true, false},
        {{QStringLiteral("--play")}, true, true, false, true},
        {{}, true, false, false, true},
        {{}, true, true, false, false},
    };
    for (const auto& c : cases) {
        freshStart();
        if (c.installed)
            kit::installFakeRosettaRuntime(support());
        Settings::shared().setShowLauncher(c.showLauncher);
        m_drawn = 0;
        auto d = makeDelegate(c.args);
        d->applicationDidFinishLaunching();
        // The auto-start follows the window's first frame.
        ASSERT_TRUE(kit::spinUntil([this] { return m_drawn > 0; }));
        if (c.installs)
            EXPECT_TRUE(kit::spinUntil([&] { return logMessages().contains(installLine); }));
        if (c.plays)
            EXPECT_TRUE(kit::spinUntil([&] { return logMessages().contains(playLine); }));
        kit::spin(50);
        const QStringList log = logMessages();
        EXPECT_EQ(log.contains(installLine), c.installs) << c.args.join(' ').toStdString();
        EXPECT_EQ(log.contains(playLine), c.plays) << c.args.join(' ').toStdString();
    }
}

// The window is asked for as soon as the first phase is in "game-phase";
// the usage events' start, the updater and the auto-play wait for its first
// frame, and run in their order then; a window that never draws holds them
// a few seconds at most.
TEST_F(Delegate, TheWindowComesFirstAndTheRestFollowsItsFirstFrame)
{
    kit::HttpTestServer server;
    useService(server);
    const QString phaseFile = support() + QStringLiteral("/game-phase");
    const QString playLine = QStringLiteral("phase → launching");
    const auto appStartQueued = [this] {
        const QList<QJsonObject> events = queuedEvents();
        return std::any_of(events.begin(), events.end(),
                           [](const QJsonObject& e) { return e.value(QStringLiteral("name")) == QStringLiteral("app_start"); });
    };
    for (const bool draws : {true, false}) {
        SCOPED_TRACE(draws);
        freshStart();
        useService(server);
        kit::installFakeRosettaRuntime(support());
        Settings::shared().setShowLauncher(true);
        Settings::shared().setShareUsage(true);
        auto d = makeDelegate({QStringLiteral("--play")}, false);
        int asked = 0;
        QByteArray phaseWhenAsked;
        QObject::connect(d.get(), &AppDelegate::windowWanted, [&] {
            ++asked;
            phaseWhenAsked = kit::readFile(phaseFile);
        });
        d->applicationDidFinishLaunching();
        ASSERT_TRUE(kit::spinUntil([&] { return asked > 0; }));
        EXPECT_EQ(phaseWhenAsked, "ready");
        kit::spin(200);
        EXPECT_FALSE(appStartQueued());
        EXPECT_FALSE(logMessages().contains(playLine));
        if (draws) {
            d->windowDrawn();
            EXPECT_TRUE(appStartQueued());
            EXPECT_TRUE(logMessages().contains(playLine));
        } else {
            EXPECT_TRUE(kit::spinUntil([&] { return logMessages().contains(playLine); }));
            EXPECT_TRUE(appStartQueued());
        }
        // Once only, whatever comes later.
        d->windowDrawn();
        kit::spin(50);
        EXPECT_EQ(logMessages().filter(playLine).size(), 1);
        EXPECT_EQ(asked, 1);
    }
}

// A session copy that an earlier launcher left in place is ended at the
// start with its file work off the main thread: held at the step after the
// carry-back, the event loop goes on, the window is asked for and the step
// text says what runs; let go, the copy is gone and the data is back.
TEST_F(Delegate, ACopyLeftInPlaceIsEndedWhileTheWindowIsServed)
{
    const QString data = QStringLiteral("/drive_c/users/") + common::user::loginName() +
                         QStringLiteral("/AppData/Local/Apps/2.0/Data/a/b/app/Data/AppFiles/X");
    const QString home = Sandbox::home();
    const QString copy = Paths::prefix();
    kit::writeFile(home + data + QStringLiteral("/deck.xml"), "<deck/>");
    for (int i = 0; i < 100; ++i)
        kit::writeFile(copy + data + QStringLiteral("/deck%1.xml").arg(i), "<deck n='new'/>");
    ASSERT_TRUE(Sandbox::onCopy());

    // The step after the carry-back waits for the test: both ends of its
    // FIFOs are held here, so that it never waits for the test to open them.
    const QString pause = root() + QStringLiteral("/pause");
    QDir().mkpath(pause);
    ASSERT_EQ(::mkfifo(QFile::encodeName(pause + QStringLiteral("/reached")).constData(), 0600), 0);
    ASSERT_EQ(::mkfifo(QFile::encodeName(pause + QStringLiteral("/go")).constData(), 0600), 0);
    const int reached = ::open(QFile::encodeName(pause + QStringLiteral("/reached")).constData(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    const int go = ::open(QFile::encodeName(pause + QStringLiteral("/go")).constData(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(reached, 0);
    ASSERT_GE(go, 0);
    std::once_flag released;
    const auto release = [&] { std::call_once(released, [go] { ::close(go); }); };
    // Should the leave hold the main thread, it is let go after the safety
    // net and the test fails instead of hanging.
    std::atomic<bool> over{false};
    std::thread watchdog([&] {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kit::safetyNetMs);
        while (!over && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        release();
    });
    qputenv("CORVELLE_TEST_PAUSE", QFile::encodeName(QStringLiteral("carried-back:") + pause));

    auto d = makeDelegate();
    int windowAsked = 0;
    QObject::connect(d.get(), &AppDelegate::windowWanted, [&windowAsked] { ++windowAsked; });
    QStringList steps;
    QObject::connect(&Engine::shared(), &Engine::stepTextChanged, [&steps] { steps << Engine::shared().stepText(); });
    d->applicationDidFinishLaunching();
    char line[64] = {};
    const bool paused = kit::spinUntil([&] { return ::read(reached, line, sizeof line - 1) > 0; });
    // What the worker posted before it reached the step is handled now.
    QCoreApplication::processEvents();
    const bool servedMeanwhile = windowAsked > 0 && !over;
    const QStringList stepsMeanwhile = steps;
    release();
    EXPECT_TRUE(paused);
    EXPECT_TRUE(servedMeanwhile);
    EXPECT_EQ(QByteArray(line), "carried-back\n");
    ASSERT_FALSE(stepsMeanwhile.isEmpty());
    EXPECT_EQ(stepsMeanwhile.first(), QStringLiteral("Saving MTGO's data from the protected session…"));
    EXPECT_TRUE(stepsMeanwhile.contains(QStringLiteral("Saving MTGO's data from the protected session… 64 files")))
        << stepsMeanwhile.join('|').toStdString();

    EXPECT_TRUE(kit::spinUntil([] { return !Sandbox::onCopy(); }));
    EXPECT_TRUE(kit::spinUntil([] { return Engine::shared().stepText().isEmpty(); }));
    qunsetenv("CORVELLE_TEST_PAUSE");
    over = true;
    watchdog.join();
    ::close(reached);
    EXPECT_EQ(kit::readFile(copy + data + QStringLiteral("/deck99.xml")), "<deck n='new'/>");
    EXPECT_TRUE(logMessages().contains(QStringLiteral("protected mode: session copy closed, 100 data files taken over")))
        << logMessages().join('\n').toStdString();
    // The normal start followed.
    EXPECT_TRUE(kit::spinUntil([] { return Engine::shared().phase().is(Phase::Kind::needsInstall); }));
    // The discarded copy is swept in the background: the test ends after it.
    EXPECT_TRUE(kit::spinUntil([] {
        return QDir(support()).entryList({QStringLiteral("prefix*-discard-*")}, QDir::AllEntries | QDir::System).isEmpty();
    }));
}
