/*
 * Tests how usage events are recorded, kept in a JSON queue file and posted to a service, using a
 * local HTTP server and a clock moved by hand. An event goes in through track or start, is
 * compared with the file on disk, and leaves when a flush or the minute timer uploads it and the
 * server's answer lets it go. The queue lives in a shared Analytics object, so tests that imitate
 * a new run reset that object and leave the file and the user defaults in place. Asynchronous
 * uploads are observed by waiting until the server has seen the request, and only then changing
 * the queue or cancelling.
 */
#include "tests/services/ServicesFixture.h"

#include "Analytics.h"
#include "Clock.h"
#include "tests/kit/Coro.h"
#include "tests/kit/HttpTestServer.h"
#include "tests/kit/Kit.h"
#include "Paths.h"
#include "Settings.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QSysInfo>

#include <atomic>
#include <cmath>

using namespace services;

namespace {

// Asks Paths for the folder at each call, so the result follows whatever support folder is in
// force at that moment.
QString queueFile()
{
    return Paths::support() + QStringLiteral("/analytics-queue.json");
}

// Content that does not parse, or whose top level is not a list, comes back as an empty array. A
// size of 0 therefore doesn't prove that the file exists; tests that care check QFile::exists as
// well.
QJsonArray queueOnDisk()
{
    return QJsonDocument::fromJson(kit::readFile(queueFile())).array();
}

// Gives each test a server that accepts uploads, an app description pointing at it, and a clock
// standing still at a known time.
class AnalyticsTest : public ServicesTest {
protected:
    void SetUp() override
    {
        ServicesTest::SetUp();
        // A default Response counts as accepted: with this handler a flush empties the queue.
        // Tests that need another answer or a delay set their own handler.
        server.setHandler([](const kit::RecordedRequest&) { return kit::Response{}; });
        useService(server.url(QStringLiteral("/api")));
        // Noon UTC matters to the daily snapshot test: 12 hours later is exactly midnight, the
        // first second of the next UTC day.
        clock = std::make_unique<FakeClock>(QDateTime(QDate(2027, 3, 1), QTime(12, 0), Qt::UTC));
        Clock::install(clock.get());
    }
    void TearDown() override
    {
        // The order matters. Analytics goes first, while its clock still exists, and the clock is
        // uninstalled before it is destroyed because Clock was handed a bare pointer.
        Analytics::resetForTests();
        Clock::install(nullptr);
        clock.reset();
        ServicesTest::TearDown();
    }

    // Writes the app's version, identifier and service address. An empty url stands for an app
    // without a service; the version 4.5.6 is what the records must carry in "v".
    static void useService(const QString& url)
    {
        writeInfoPlist({{"CFBundleShortVersionString", "4.5.6"}, {"CFBundleIdentifier", "com.corvelle.test"},
                        {"MTGOServiceURL", url}});
    }

    // Runs one flush to its end. A failed ASSERT inside this helper leaves only the helper, so the
    // calling test still goes on to its own checks.
    void flush(QPointer<CancelToken> cancel = {})
    {
        ASSERT_TRUE(kit::await(Analytics::shared().flush(cancel), 30000));
    }

    // The property i numbers the events from 0 to n - 1, which lets a test tell which ones were
    // dropped and in what order they were sent.
    void trackMany(int n)
    {
        for (int i = 0; i < n; ++i)
            Analytics::shared().track(QStringLiteral("e"), {{QStringLiteral("i"), i}});
    }

    kit::HttpTestServer server;
    std::unique_ptr<FakeClock> clock;
};

// The events of one recorded upload. A body without an "events" list gives an empty array, so a
// malformed upload shows up as a wrong size.
QJsonArray eventsOf(const kit::RecordedRequest& r)
{
    return QJsonDocument::fromJson(r.body).object().value(QStringLiteral("events")).toArray();
}

} // namespace

// Checks the cleaning on its own, without the fixture: cleanProps is static and needs neither
// server nor queue.
TEST(AnalyticsProps, AreCleanedToTheRecordsTypes)
{
    Props props{
        {QStringLiteral("long"), QString(150, QLatin1Char('x'))},
        {QStringLiteral("emoji"), QString::fromUtf8("👍🏽").repeated(101)},   // one character of two code points each
        {QStringLiteral("up"), 2.345678},
        {QStringLiteral("down"), -0.125},
        {QStringLiteral("flag"), true},
        {QStringLiteral("count"), 42},
        {QStringLiteral("big"), qint64(1) << 40},
        {QStringLiteral("date"), QDateTime::currentDateTimeUtc()},
        {QStringLiteral("list"), QStringList{QStringLiteral("a")}},
        {QStringLiteral("nan"), std::nan("")},
        {QStringLiteral("inf"), INFINITY},
    };
    const QJsonObject clean = Analytics::cleanProps(props);
    EXPECT_EQ(clean.value(QStringLiteral("long")).toString().size(), 100);
    // The limit of 100 counts characters as a reader sees them. The kept text is 400 UTF-16 units
    // long, so a cut by units or code points would fail here.
    EXPECT_EQ(clean.value(QStringLiteral("emoji")).toString(), QString::fromUtf8("👍🏽").repeated(100));
    EXPECT_EQ(clean.value(QStringLiteral("up")).toDouble(), 2.35);
    // Two decimals, with halves going away from zero: -0.125 is exact in binary, so it is a true
    // tie and becomes -0.13, not -0.12.
    EXPECT_EQ(clean.value(QStringLiteral("down")).toDouble(), -0.13);
    EXPECT_EQ(clean.value(QStringLiteral("flag")), QJsonValue(true));
    EXPECT_EQ(clean.value(QStringLiteral("count")), QJsonValue(42));
    // 2^40 does not fit in 32 bits, so this fails if whole numbers are narrowed to int on the way.
    EXPECT_EQ(clean.value(QStringLiteral("big")).toInteger(), qint64(1) << 40);
    // Dates and lists are left out altogether instead of being turned into text, and so are NaN
    // and infinity, which JSON cannot express.
    for (const char* gone : {"date", "list", "nan", "inf"})
        EXPECT_FALSE(clean.contains(QLatin1String(gone))) << gone;

    Props many;
    for (int i = 0; i < 30; ++i)
        many.insert(QStringLiteral("k%1").arg(i, 2, 10, QLatin1Char('0')), i);
    // Of 30 properties 20 remain. Only the number is checked, not which keys survive.
    EXPECT_EQ(Analytics::cleanProps(many).size(), 20);
}

TEST_F(AnalyticsTest, RecordsCarryTheStandardFields)
{
    Analytics::shared().track(QStringLiteral("game_start"), {{QStringLiteral("engine_kind"), QStringLiteral("x")}});
    ASSERT_EQ(Analytics::shared().queued(), 1);
    const QJsonObject r = queueOnDisk().at(0).toObject();
    // The clock stands still, so the time can be compared exactly, in whole seconds.
    EXPECT_EQ(r.value(QStringLiteral("t")).toInteger(), clock->now().toSecsSinceEpoch());
    EXPECT_EQ(r.value(QStringLiteral("name")).toString(), QStringLiteral("game_start"));
    EXPECT_EQ(r.value(QStringLiteral("props")).toObject().value(QStringLiteral("engine_kind")).toString(), QStringLiteral("x"));
    EXPECT_EQ(r.value(QStringLiteral("v")).toString(), QStringLiteral("4.5.6"));
    EXPECT_EQ(r.value(QStringLiteral("os")).toString(), QSysInfo::prettyProductName().left(40));
    EXPECT_EQ(r.value(QStringLiteral("arch")).toString(), QStringLiteral("x86_64"));
    EXPECT_EQ(r.value(QStringLiteral("engine")).toString(), QStringLiteral("rosetta"));
    EXPECT_EQ(r.value(QStringLiteral("lang")).toString(), QStringLiteral("en"));
    // The seven fields above and "t" make eight; an additional field in the record would fail
    // here.
    EXPECT_EQ(r.size(), 8);
}

TEST_F(AnalyticsTest, NothingIsRecordedWithoutConsentOrService)
{
    // First half: a service is set but consent is missing. The second half turns this round, so
    // each condition is shown to be enough on its own.
    Settings::shared().setShareUsage(false);
    Analytics::shared().start();
    Analytics::shared().track(QStringLiteral("x"));
    EXPECT_EQ(Analytics::shared().queued(), 0);
    flush();
    EXPECT_EQ(server.requests().size(), 0);
    // The markers are written all the same.
    EXPECT_TRUE(userDefaults().value(QStringLiteral("analyticsStarted")).toBool());
    // The day is stored as whole days since 1970 in UTC: noon on 1 March 2027 gives 20878, the
    // half day being cut off by the integer division.
    EXPECT_EQ(userDefaults().value(QStringLiteral("analyticsSettingsDay")).toLongLong(),
              clock->now().toSecsSinceEpoch() / 86400);

    Settings::shared().setShareUsage(true);
    useService(QString());
    Analytics::shared().track(QStringLiteral("x"));
    EXPECT_EQ(Analytics::shared().queued(), 0);
    // Not even an empty file may be left behind, which queueOnDisk could not tell apart.
    EXPECT_FALSE(QFile::exists(queueFile()));
}

TEST_F(AnalyticsTest, TheQueueKeepsTheNewest500)
{
    // Events 0 to 500 are one too many. The oldest, number 0, is dropped, so the file must begin
    // with number 1.
    trackMany(501);
    EXPECT_EQ(Analytics::shared().queued(), 500);
    const QJsonArray disk = queueOnDisk();
    ASSERT_EQ(disk.size(), 500);
    EXPECT_EQ(disk.first().toObject().value(QStringLiteral("props")).toObject().value(QStringLiteral("i")).toInt(), 1);
    EXPECT_FALSE(kit::readFile(queueFile()).contains('\n'));   // compact
}

TEST_F(AnalyticsTest, AQueueFileThatIsALinkIsReplacedNotWrittenThrough)
{
    const QString elsewhere = root() + QStringLiteral("/elsewhere.json");
    ASSERT_TRUE(kit::writeFile(elsewhere, "not the queue"));
    // The link can only be made once its folder exists, and nothing has been recorded yet that
    // would have created it.
    QDir().mkpath(Paths::support());
    ASSERT_TRUE(QFile::link(elsewhere, queueFile()));
    Analytics::shared().track(QStringLiteral("e"));
    EXPECT_FALSE(QFileInfo(queueFile()).isSymLink());
    EXPECT_EQ(queueOnDisk().size(), 1);
    // Writing through the link would have changed this file, so its old content shows that the
    // queue was put in the link's place.
    EXPECT_EQ(kit::readFile(elsewhere), QByteArray("not the queue"));
}

// One flush goes on until the queue is empty: 120 events leave as 50, 50 and 20.
TEST_F(AnalyticsTest, UploadsInBatchesOf50)
{
    trackMany(120);
    flush();
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3);
    const int sizes[] = {50, 50, 20};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(requests[i].method, QByteArray("POST"));
        EXPECT_EQ(requests[i].path, QByteArray("/api/events"));
        EXPECT_EQ(requests[i].headers.value("content-type"), QByteArray("application/json"));
        const QJsonObject body = QJsonDocument::fromJson(requests[i].body).object();
        EXPECT_EQ(body.value(QStringLiteral("id")).toString(), Analytics::shared().installID());
        EXPECT_EQ(eventsOf(requests[i]).size(), sizes[i]);
    }
    // Oldest first, in order.
    EXPECT_EQ(eventsOf(requests[1]).at(0).toObject().value(QStringLiteral("props")).toObject().value(QStringLiteral("i")).toInt(), 50);
    // Both the queue in memory and the one on disk must be empty, or sent events would come back
    // at the next start.
    EXPECT_EQ(Analytics::shared().queued(), 0);
    EXPECT_EQ(queueOnDisk().size(), 0);
    EXPECT_FALSE(Analytics::shared().sending());
}

// For each status the server may give, checks whether a batch leaves the queue and whether the
// flush goes on to the next one.
TEST_F(AnalyticsTest, AnswersDecideWhatStays)
{
    struct Case {
        QList<int> statuses;   // per request; the last repeats
        int remaining;
        int requests;
    };
    // With 200 then 500, the first 50 of 120 go and the failure ends the flush: 70 remain after 2
    // requests. A 400 drops each batch and goes on, hence 3 requests and nothing left. The other
    // failures stop at the first request and keep all 120.
    const Case cases[] = {
        {{200, 500}, 70, 2},   // the second batch fails: 70 stay
        {{400}, 0, 3},         // refused as malformed: dropped, not resent
        {{204}, 0, 3},
        {{500}, 120, 1},
        {{404}, 120, 1},
        {{503}, 120, 1},
    };
    for (const Case& c : cases) {
        // Each case starts from a fresh state, so the clock and the service address have to be put
        // in place again, and the requests of the case before must not be counted.
        resetWorld();
        Clock::install(clock.get());
        useService(server.url(QStringLiteral("/api")));
        server.clearRequests();
        std::atomic<int> n{0};
        server.setHandler([&](const kit::RecordedRequest&) {
            const int i = n++;
            kit::Response r;
            // Past the end of the list the last status is used again, so {400} answers all three
            // batches with 400.
            r.status = c.statuses.value(i, c.statuses.last());
            return r;
        });
        trackMany(120);
        flush();
        EXPECT_EQ(Analytics::shared().queued(), c.remaining) << c.statuses.first();
        EXPECT_EQ(queueOnDisk().size(), c.remaining) << c.statuses.first();
        EXPECT_EQ(server.requests().size(), c.requests) << c.statuses.first();
    }
}

TEST_F(AnalyticsTest, AHangingServiceIsAbandonedWhenCancelledAndTheBatchStays)
{
    server.setHandler([](const kit::RecordedRequest&) { return kit::Response::hanging(); });
    trackMany(3);
    CancelToken token;
    bool done = false;
    // The token serves both to cancel the flush and as the context object of the callback, so it
    // has to outlive the wait below.
    QCoro::connect(Analytics::shared().flush(&token), &token, [&] { done = true; });
    ASSERT_TRUE(waitFor([&] { return server.requests().size() == 1; }));
    // A second flush during the upload returns at once, without a request.
    EXPECT_TRUE(Analytics::shared().sending());
    EXPECT_TRUE(kit::await(Analytics::shared().flush(), 30000));   // the first one never ends
    // Leaves time for a wrongly started second request to arrive before the count is checked.
    kit::spin(100);
    EXPECT_EQ(server.requests().size(), 1);
    EXPECT_FALSE(done);

    // Cancelling must end the flush although no answer ever came. The 3 events were not confirmed,
    // so they stay for a later attempt.
    token.cancel();
    ASSERT_TRUE(waitFor([&] { return done; }));
    EXPECT_EQ(Analytics::shared().queued(), 3);
    EXPECT_FALSE(Analytics::shared().sending());
    server.stop();
}

TEST_F(AnalyticsTest, EventsRecordedDuringAnUploadGoLater)
{
    std::atomic<int> n{0};
    server.setHandler([&](const kit::RecordedRequest&) {
        ++n;
        kit::Response r;
        // The delay keeps the first upload open long enough for the test to add events in the
        // meantime.
        r.delayMs = 200;
        return r;
    });
    trackMany(10);
    bool done = false;
    QObject context;
    QCoro::connect(Analytics::shared().flush(), &context, [&] { done = true; });
    // Once the server has the request its 10 events are fixed, so the 5 that follow cannot slip
    // into the same batch.
    ASSERT_TRUE(waitFor([&] { return server.requests().size() == 1; }));
    trackMany(5);
    ASSERT_TRUE(waitFor([&] { return done; }));
    const auto requests = server.requests();
    // The one flush started above sends both batches: it looks at the queue again after the first
    // answer and finds the 5 newer events.
    ASSERT_EQ(requests.size(), 2);
    EXPECT_EQ(eventsOf(requests[0]).size(), 10);
    EXPECT_EQ(eventsOf(requests[1]).size(), 5);
    EXPECT_EQ(Analytics::shared().queued(), 0);
}

// When the answer for the 3 discarded events arrives, the queue holds 2 others. Removing the first
// 3 entries by count would delete those 2 without having sent them.
TEST_F(AnalyticsTest, EventsAfterADiscardDuringAnUploadAreNotDroppedUnsent)
{
    server.setHandler([](const kit::RecordedRequest&) {
        kit::Response r;
        r.delayMs = 200;
        return r;
    });
    trackMany(3);
    bool done = false;
    QObject context;
    QCoro::connect(Analytics::shared().flush(), &context, [&] { done = true; });
    ASSERT_TRUE(waitFor([&] { return server.requests().size() == 1; }));
    Settings::shared().setShareUsage(false);
    // The discard runs from the event loop, so it has to be let through here, before sharing is on
    // again and new events are recorded.
    QCoreApplication::processEvents();
    Settings::shared().setShareUsage(true);
    trackMany(2);
    ASSERT_TRUE(waitFor([&] { return done; }));
    // The interrupted flush also ends without sending the new events; they wait for the next one.
    EXPECT_EQ(Analytics::shared().queued(), 2);
    EXPECT_EQ(queueOnDisk().size(), 2);
}

TEST_F(AnalyticsTest, StartReadsTheQueueAndSurvivesACorruptOne)
{
    struct Case {
        QByteArray file;
        int kept;
    };
    // A queue is kept whole or not at all: the one good object beside the 7 is dropped too. The
    // byte string gives its length because it contains a zero byte, which would otherwise end it
    // early.
    const Case cases[] = {
        {R"([{"name":"old1"},{"name":"old2"}])", 2},
        {"{not json", 0},
        {R"({"name":"an object, not a list"})", 0},
        {R"([{"name":"ok"}, 7])", 0},
        {QByteArray("\xff\xfe\x00\x01", 4), 0},
        {"", 0},
    };
    for (const Case& c : cases) {
        resetWorld();
        Clock::install(clock.get());
        useService(server.url(QStringLiteral("/api")));
        kit::writeFile(queueFile(), c.file);
        // Marks today's settings snapshot as already made, so the start adds one event, app_start,
        // and the expected size is kept + 1.
        userDefaults().setValue(QStringLiteral("analyticsSettingsDay"), clock->now().toSecsSinceEpoch() / 86400);
        Analytics::shared().start();
        // The start event joins what was kept; the file is whole again.
        EXPECT_EQ(Analytics::shared().queued(), c.kept + 1) << c.file.constData();
        EXPECT_EQ(queueOnDisk().size(), c.kept + 1) << c.file.constData();
    }
}

// The start comes after the window's first frame: an event recorded before
// it (a quit on the install screen) joins what an earlier run left, and the
// start keeps both.
TEST_F(AnalyticsTest, AnEventBeforeTheStartJoinsTheQueueLeftBefore)
{
    kit::writeFile(queueFile(), R"([{"name":"old1"},{"name":"old2"}])");
    userDefaults().setValue(QStringLiteral("analyticsSettingsDay"), clock->now().toSecsSinceEpoch() / 86400);
    // Recording has to read the old file first, without start being called; writing only the new
    // event would lose old1 and old2.
    Analytics::shared().track(QStringLiteral("install_screen_closed"));
    QStringList names;
    for (const QJsonValue& v : queueOnDisk())
        names << v.toObject().value(QStringLiteral("name")).toString();
    EXPECT_EQ(names, (QStringList{QStringLiteral("old1"), QStringLiteral("old2"), QStringLiteral("install_screen_closed")}));
    Analytics::shared().start();
    names.clear();
    for (const QJsonValue& v : queueOnDisk())
        names << v.toObject().value(QStringLiteral("name")).toString();
    // The start must neither read the file a second time, which would double the older events, nor
    // put the file's list in place of the one in memory.
    EXPECT_EQ(names, (QStringList{QStringLiteral("old1"), QStringLiteral("old2"), QStringLiteral("install_screen_closed"),
                                  QStringLiteral("app_start")}));
    EXPECT_EQ(Analytics::shared().queued(), 4);
}

TEST_F(AnalyticsTest, StartEventsAndTheDailySnapshot)
{
    Settings& s = Settings::shared();
    s.setDisplay(DisplayMode::sharp);
    s.setRemoteModeChosen(true);
    s.setKeepRemoteOn(true);
    // 16777216 kB divided by 1048576 is 16, the ram_gb expected below. The available memory is
    // deliberately a different figure, 1 GB, so mixing up the two lines would show.
    kit::writeFile(Paths::support() + QStringLiteral("/meminfo"), "MemTotal:       16777216 kB\nMemAvailable:    1048576 kB\n");
    ScopedEnv meminfo("CORVELLE_MEMINFO", (Paths::support() + QStringLiteral("/meminfo")).toLocal8Bit());

    Analytics::shared().start();
    QJsonArray q = queueOnDisk();
    ASSERT_EQ(q.size(), 2);
    EXPECT_EQ(q[0].toObject().value(QStringLiteral("name")).toString(), QStringLiteral("app_start"));
    EXPECT_EQ(q[0].toObject().value(QStringLiteral("props")).toObject().value(QStringLiteral("first")), QJsonValue(true));
    const QJsonObject settings = q[1].toObject().value(QStringLiteral("props")).toObject();
    EXPECT_EQ(q[1].toObject().value(QStringLiteral("name")).toString(), QStringLiteral("settings"));
    // Compared as a whole object, so a missing, additional or changed setting fails. "remote_mode"
    // is "always" because of setKeepRemoteOn(true); with false it becomes "game" further down.
    const QJsonObject expected{
        {"display", "sharp"}, {"render", "software"}, {"sound", true}, {"auto_restart", true},
        {"low_memory", true}, {"client_fixes", false}, {"show_launcher", true}, {"ram_gb", 16},
        {"remote", false}, {"remote_mode", "always"},
    };
    EXPECT_EQ(settings, expected);

    // The same day: "first" is false, no second snapshot, although nothing was sent.
    Analytics::resetForTests();
    // Stands for a second run of the app: the object is new, but the file with 2 events and the
    // stored markers remain, so only app_start is added.
    Analytics::shared().start();
    q = queueOnDisk();
    ASSERT_EQ(q.size(), 3);
    EXPECT_EQ(q[2].toObject().value(QStringLiteral("props")).toObject().value(QStringLiteral("first")), QJsonValue(false));

    // The next UTC day: a new snapshot.
    // (Time is moved without running the send timer, which would empty the queue.)
    clock->setNow(clock->now().addSecs(12 * 3600));
    // The clock now reads midnight of the next day, so this start adds app_start and settings to
    // the 3 events already there; the snapshot is the last, at index 4.
    Analytics::resetForTests();
    s.setKeepRemoteOn(false);
    Analytics::shared().start();
    q = queueOnDisk();
    ASSERT_EQ(q.size(), 5);
    EXPECT_EQ(q[4].toObject().value(QStringLiteral("props")).toObject().value(QStringLiteral("remote_mode")).toString(),
              QStringLiteral("game"));
}

TEST_F(AnalyticsTest, TheTimerSendsEveryMinute)
{
    Analytics::shared().start();
    // A first start records app_start and the settings snapshot, which the single request at the
    // end must carry together.
    ASSERT_EQ(Analytics::shared().queued(), 2);
    clock->advance(std::chrono::seconds(59));
    // Lets the event loop run, so that a timer firing too early would have its request counted.
    kit::spin(50);
    EXPECT_EQ(server.requests().size(), 0);
    clock->advance(std::chrono::seconds(1));
    // Waits for the queue rather than the request, because events stay queued until the answer has
    // come.
    ASSERT_TRUE(waitFor([&] { return Analytics::shared().queued() == 0; }));
    EXPECT_EQ(server.requests().size(), 1);
}

TEST_F(AnalyticsTest, InstallIdentifierIsMadeOnceAndKept)
{
    const QString id = Analytics::shared().installID();
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$"))
                    .match(id)
                    .hasMatch())
        << id.toStdString();
    // Dropping both objects forces the identifier to be read back from storage; otherwise the
    // comparison would only test a value held in memory.
    Analytics::resetForTests();
    Settings::resetForTests();
    EXPECT_EQ(Analytics::shared().installID(), id);

    userDefaults().setValue(QStringLiteral("analyticsID"), QStringLiteral("given-id"));
    Analytics::resetForTests();
    // A stored identifier is taken as it is, even when it does not have the form of a generated
    // one.
    EXPECT_EQ(Analytics::shared().installID(), QStringLiteral("given-id"));
}

TEST_F(AnalyticsTest, TurningSharingOffDiscardsTheQueue)
{
    trackMany(4);
    ASSERT_TRUE(QFile::exists(queueFile()));
    Settings::shared().setShareUsage(false);
    EXPECT_EQ(Analytics::shared().queued(), 4);   // later, on the main thread
    QCoreApplication::processEvents();
    EXPECT_EQ(Analytics::shared().queued(), 0);
    // The file is removed, not just emptied, so no recorded event stays on disk after consent is
    // withdrawn.
    EXPECT_FALSE(QFile::exists(queueFile()));
    Settings::shared().setShareUsage(true);
    Analytics::shared().track(QStringLiteral("after"));
    // Exactly one: recording works again, and the 4 discarded events do not return.
    EXPECT_EQ(Analytics::shared().queued(), 1);
}
