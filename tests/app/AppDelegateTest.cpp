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
#include "RemoteBeta/RemoteHelper.h"
#include "RemoteBeta/StayAwake.h"
#include "Settings.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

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

    std::unique_ptr<AppDelegate> makeDelegate(QStringList args = {})
    {
        auto d = std::make_unique<AppDelegate>(QStringList{QStringLiteral("Corvelle")} + args);
        d->setTerminateHandler([this](int status) {
            ++m_ended;
            m_status = status;
        });
        return d;
    }

    int m_ended = 0;
    int m_status = -1;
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
    tools().add(QStringLiteral("systemd-inhibit"));
    tools().script(QStringLiteral("systemd-inhibit"), QStringLiteral("exec\n"));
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
        auto d = makeDelegate(c.args);
        d->applicationDidFinishLaunching();
        kit::spin(50);
        const QStringList log = logMessages();
        EXPECT_EQ(log.contains(installLine), c.installs) << c.args.join(' ').toStdString();
        EXPECT_EQ(log.contains(playLine), c.plays) << c.args.join(' ').toStdString();
    }
}
