#include "tests/remote/RemoteFixture.h"

#include "Analytics.h"
#include "Brand.h"
#include "Engine/Engine.h"
#include "Localisation.h"
#include "RemoteBeta/RemoteHelper.h"
#include "Settings.h"
#include "Updates/SupportSender.h"
#include "Watchers/LinkDoor.h"
#include "tests/kit/BundleCopy.h"
#include "tests/kit/Kit.h"
#include "tests/kit/Stragglers.h"
#include "tests/kit/TestCA.h"
#include "tests/kit/ToolStandIns.h"

#include <QCoreApplication>
#include <QCoroSignal>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>

#include <csignal>
#include <sys/time.h>

namespace remotetest {

namespace {

// Members are destroyed in reverse order: the service goes before the authority it was built from,
// and the folder that holds everybody's files goes last.
struct State {
    QTemporaryDir dir;
    std::unique_ptr<kit::TestCA> ca;
    std::unique_ptr<kit::HttpTestServer> service;
    std::unique_ptr<kit::ToolStandIns> tools;
};
State* g_state = nullptr;

QString at(const char* relative)
{
    return g_state->dir.path() + QLatin1Char('/') + QLatin1String(relative);
}

// Differs from the gate's default "T-1", so a test can tell which source a ticket came from.
QByteArray ticketAnswer()
{
    return R"({"ticket":"T-served"})";
}

class Environment : public ::testing::Environment {
public:
    // The order matters: the service needs the authority, and the variables and Info.plist need
    // paths and a URL that exist only once both are made.
    void SetUp() override
    {
        g_state = new State();
        for (const char* sub : {"support/logs", "home", "config", "data", "cache", "helper", "Test.app/Contents/Resources/remote"})
            QDir().mkpath(at(sub));
        g_state->ca = std::make_unique<kit::TestCA>(at("ca"));
        g_state->service = std::make_unique<kit::HttpTestServer>(*g_state->ca);
        g_state->tools = std::make_unique<kit::ToolStandIns>();
        kit::writeFile(at("wine.sb"), "(version 1)\n");
        const std::pair<const char*, QString> values[] = {
            {"MTGO_SUPPORT", at("support")},
            {"HOME", at("home")},
            {"XDG_CONFIG_HOME", at("config")},
            {"XDG_DATA_HOME", at("data")},
            {"XDG_CACHE_HOME", at("cache")},
            {"CORVELLE_BUNDLE", at("Test.app")},
            {"CORVELLE_DESKTOP_RECORD", at("desktop.log")},
            {"CORVELLE_NOTIFY_STANDIN", at("notify")},
            {"CORVELLE_TEST_CA", g_state->ca->caFile()},
            {"CORVELLE_TOOLS_DIR", g_state->tools->path()},
            {"CORVELLE_HOST_ARCH", QStringLiteral("arm64")},
            {"CORVELLE_SANDBOX_PROFILE", at("wine.sb")},
            {"FAKEHELPER_DIR", at("helper")},
            {"LANG", QStringLiteral("C.UTF-8")},
        };
        for (const auto& [name, value] : values)
            qputenv(name, QFile::encodeName(value));
        // Values inherited from the calling shell would leak into the tests; LC_ALL, for one,
        // overrides the LANG set above.
        for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "DBUS_SESSION_BUS_ADDRESS", "CORVELLE_WINDOWS",
                                 "CORVELLE_REMOTE_HELPER", "CORVELLE_REMOTE_SIG", "CORVELLE_MACOS_VERSION", "DISPLAY"})
            qunsetenv(name);
        // The build's resources, a link each, and the stand-in as the
        // shipped helper.
        const QString from = kit::bundleDir() + QStringLiteral("/Contents/Resources");
        // The remote folder was made above as a real directory, so the helper copied in below
        // lands in the temporary bundle and not, through a link, in the build's own.
        for (const QString& name : QDir(from).entryList(QDir::AllEntries | QDir::NoDotAndDotDot))
            QFile::link(from + QLatin1Char('/') + name, at("Test.app/Contents/Resources/") + name);
        // The helper's reaper beside the launcher, as in the bundle.
        QDir().mkpath(at("Test.app/Contents/MacOS"));
        QFile::link(kit::bundleDir() + QStringLiteral("/Contents/MacOS/reaper"), at("Test.app/Contents/MacOS/reaper"));
        QFile::copy(kit::fakeHelperPath(), shippedHelper());
        QFile::setPermissions(shippedHelper(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        // The bundle identifier is also the name of the settings file that RemoteTest::SetUp
        // removes, so the two must change together.
        kit::writeFile(at("Test.app/Contents/Info.plist"),
                       "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>"
                       "<key>CFBundleDisplayName</key><string>Corvelle</string>"
                       "<key>CFBundleShortVersionString</key><string>1.0.0</string>"
                       "<key>CFBundleIdentifier</key><string>local.corvelle.remote</string>"
                       "<key>MTGORemoteHost</key><string>remote.example.test</string>"
                       "<key>MTGOServiceURL</key><string>" +
                           g_state->service->url(QStringLiteral("/api")).toUtf8() +
                           "</string>"
                           "</dict></plist>");
    }
    void TearDown() override
    {
        // Must come before the delete, which removes the folder these processes are using.
        kit::endProcessesUsing(g_state->dir.path());
        delete g_state;
        g_state = nullptr;
    }
};

// Runs during static initialisation, so the environment is registered before the tests run without
// a main of its own. GoogleTest owns the object and deletes it.
const auto* g_registered = ::testing::AddGlobalTestEnvironment(new Environment);

} // namespace

QString root()
{
    return g_state->dir.path();
}

QString support()
{
    return at("support");
}

QString helperDir()
{
    return at("helper");
}

QString shippedHelper()
{
    return at("Test.app/Contents/Resources/remote/quorrin");
}

kit::ToolStandIns& tools()
{
    return *g_state->tools;
}

kit::HttpTestServer& service()
{
    return *g_state->service;
}

const kit::TestCA& testCA()
{
    return *g_state->ca;
}

QStringList logMessages()
{
    return kit::launcherLogMessages(support());
}

QList<QJsonObject> events(const QString& name)
{
    return kit::queuedEvents(support(), name);
}

QStringList notifications()
{
    QStringList out;
    for (const QJsonObject& o : kit::readJsonLines(at("notify.log")))
        if (o.value(QStringLiteral("op")).toString() == QLatin1String("add"))
            out << o.value(QStringLiteral("body")).toString();
    return out;
}

// Reads the file anew on every call, so a condition polled through waitFor sees records as the
// helper adds them.
QList<QJsonObject> helperCalls(const QString& event)
{
    QList<QJsonObject> out;
    for (const QJsonObject& o : kit::readJsonLines(helperDir() + QStringLiteral("/helper.calls")))
        if (event.isEmpty() || o.value(QStringLiteral("event")).toString() == event)
            out << o;
    return out;
}

void writeScript(const QByteArray& script, int start)
{
    kit::writeFile(helperDir() + (start ? QStringLiteral("/helper.%1.script").arg(start) : QStringLiteral("/helper.script")),
                   script);
}

void setAccess(const QByteArray& answer)
{
    kit::writeFile(helperDir() + QStringLiteral("/access"), answer);
}

// One event may post another, hence several rounds. The fixed count keeps work that reposts itself
// from looping forever; it does not wait for timers or processes that are not ready yet.
void settle()
{
    for (int i = 0; i < 20; ++i) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents(QEventLoop::AllEvents);
    }
}

bool waitFor(const std::function<bool()>& cond, int timeoutMs)
{
    return kit::waitForEvents(cond, timeoutMs);
}

bool alive(qint64 pid)
{
    const QByteArray stat = kit::readFile(QStringLiteral("/proc/%1/stat").arg(pid));
    if (stat.isEmpty())
        return false;
    // The process name stands in parentheses and may itself contain some, so the search is for the
    // last one. In "42 (a) b) S 1" that is index 8, and the state letter is two further on, at 10:
    // S, so alive. Z (zombie) and X (dead) count as ended.
    const qsizetype close = stat.lastIndexOf(')');
    return close > 0 && stat.size() > close + 2 && stat.at(close + 2) != 'Z' && stat.at(close + 2) != 'X';
}

QCoro::Task<std::optional<QString>> TicketGate::ask()
{
    // Counted before any wait, so a test can see that an ask is pending while the gate is held.
    ++asked;
    if (hold)
        co_await qCoro(this, &TicketGate::opened);
    // Read only after the wait: a value changed while the gate was held is the one answered. An
    // opened signal sent before the ask began waiting is not remembered.
    co_return value;
}

void RemoteTest::SetUp()
{
    // Lets work left over from the previous test run out before its files are removed.
    settle();
    QDir(support()).removeRecursively();
    QDir().mkpath(support() + QStringLiteral("/logs"));
    QDir(helperDir()).removeRecursively();
    QDir().mkpath(helperDir());
    setAccess("granted");
    kit::writeFile(at("notify"), "status=2\n");
    QFile::remove(at("notify.log"));
    QFile::remove(at("config/local.corvelle.remote.conf"));
    service().clearRequests();
    // The service is shared by all tests, so a route changed by one would otherwise stay for the
    // next.
    service().route("/api/remote-ticket", kit::Response{200, ticketAnswer()});

    // Installed before the resets, so whatever they read from the clock is already this fixed
    // noon. The files were cleared earlier for the same reason: state loaded afresh finds nothing
    // from the last test.
    clock = std::make_unique<FakeClock>(QDateTime(QDate(2027, 5, 1), QTime(12, 0), Qt::UTC));
    Clock::install(clock.get());
    RemoteHelper::resetForTests();
    SupportSender::resetForTests();
    Engine::resetForTests();
    Analytics::resetForTests();
    Settings::resetForTests();
    Brand::resetForTests();
    Localisation::load(QStringLiteral("en"));
    // Has to follow the settings reset, as does anything else a test wants switched on.
    Settings::shared().setProtectedMode(true);
    // The lambda holds a pointer to this fixture, so TearDown takes it out again before the
    // fixture is destroyed.
    RemoteHelper::setTicketSourceForTests([this] { return gate.ask(); });
}

void RemoteTest::TearDown()
{
    RemoteHelper::shared().stop();
    // Helpers that ignore SIGTERM go now.
    for (const QJsonObject& start : helperCalls(QStringLiteral("start"))) {
        const qint64 pid = start.value(QStringLiteral("pid")).toInteger();
        // A record without a pid reads as 0, and kill(0, SIGKILL) would hit the test's own process
        // group. There is no /proc/0, so alive(0) is false and the call is not made.
        if (alive(pid))
            ::kill(static_cast<pid_t>(pid), SIGKILL);
    }
    // A second pass, so that every helper has been signalled before the first wait and they end
    // side by side.
    for (const QJsonObject& start : helperCalls(QStringLiteral("start"))) {
        const qint64 pid = start.value(QStringLiteral("pid")).toInteger();
        waitFor([pid] { return !alive(pid); });
    }
    settle();
    RemoteHelper::setTicketSourceForTests({});
    RemoteHelper::resetForTests();
    // The clock was installed as a raw pointer, so it is taken out before the object behind it is
    // freed.
    Clock::install(nullptr);
    clock.reset();
}

bool RemoteTest::startHelper(bool byPlayer)
{
    // Taken before the start, so an earlier helper's record cannot satisfy the wait: with one
    // start on record, the second must bring the count to 2.
    const int before = starts();
    RemoteHelper::shared().start(byPlayer);
    return waitFor([&] { return RemoteHelper::shared().running() && starts() > before; });
}

// The file system would stamp the flag with real time, while the tests run on the fake clock, so
// the time is set by hand. At 12:00:00.000 an age of 1500 gives 11:59:58 and 500000 microseconds.
// The stamp stays put, so moving the fake clock on makes the flag older.
void RemoteTest::touchFlag(qint64 ageMs) const
{
    const QString flag = LinkDoor::ipadFlag();
    kit::writeFile(flag, {});
    const qint64 ms = clock->nowMs() - ageMs;
    const timeval time{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
    const timeval times[2] = {time, time};
    EXPECT_EQ(::utimes(QFile::encodeName(flag).constData(), times), 0);
}

qint64 RemoteTest::startPid(int n) const
{
    const auto all = helperCalls(QStringLiteral("start"));
    // Out of range gives 0, for which alive() is false: a start that never happened looks like a
    // helper that has ended, so check the pid before relying on that.
    return n >= 1 && n <= all.size() ? all[n - 1].value(QStringLiteral("pid")).toInteger() : 0;
}

} // namespace remotetest
