/*
 * Gives the watcher tests a machine made of files: one temporary folder for the whole program,
 * with environment variables that point the launcher and its platform code into it. Tests write
 * the machine's state there through the setters and read back what the launcher logged, queued,
 * showed or asked of the desktop. The folder is built once before the first test; each test then
 * empties it, installs a fake clock and process table, and resets the shared objects. The paths
 * come from g_state, so they can be asked for only between the environment's SetUp and TearDown.
 */
#include "tests/watchers/WatchersFixture.h"

#include "Analytics.h"
#include "Brand.h"
#include "Engine/Engine.h"
#include "Localisation.h"
#include "Settings.h"
#include "Watchers/LowPowerWatch.h"
#include "Watchers/MemoryWatch.h"
#include "Watchers/WindowTrace.h"
#include "platform/Dock.h"
#include "tests/kit/BundleCopy.h"
#include "tests/kit/Kit.h"
#include "tests/kit/WineFolders.h"

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>

#include <cmath>

namespace watchers {

namespace {

#ifdef WATCHERS_TWO_SCREENS
// Two displays side by side on the offscreen platform, set before the test
// program makes its application object: "Left" 1280x800 and, to its right,
// "Right" 1024x768 at twice the pixel density.
const bool g_twoScreens = [] {
    // Only the plain name is replaced. The end-to-end child, which runs with xcb, and a value that
    // already names a configuration keep what they have.
    if (qgetenv("QT_QPA_PLATFORM") == "offscreen")
        qputenv("QT_QPA_PLATFORM", "offscreen:configfile=" WATCHERS_TWO_SCREENS);
    return true;
}();
#endif

struct State {
    QTemporaryDir dir;
    std::unique_ptr<kit::ToolStandIns> tools;
    // The sandbox's Wine session folder makes /tmp/.wine-<uid>.
    kit::WineUserFolder wineFolder;
};
State* g_state = nullptr;

QString at(const char* name)
{
    return root() + QLatin1Char('/') + QLatin1String(name);
}

class Environment : public ::testing::Environment {
public:
    void SetUp() override
    {
        // Must come first, since every path below is built from this object's folder. If the
        // folder cannot be made, the assertion leaves here and TearDown still deletes the object.
        g_state = new State();
        ASSERT_TRUE(g_state->dir.isValid());
        // The support folder is reached through a link, as a user's may be.
        QDir().mkpath(at("real-support/logs"));
        QFile::link(at("real-support"), at("support"));
        for (const char* sub : {"home", "config", "data", "cache", "runtime", "power", "Test.app/Contents"})
            QDir().mkpath(at(sub));
        // A runtime folder has to be open to its owner alone, as the XDG rules ask and Qt checks.
        QFile::setPermissions(at("runtime"), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        const std::pair<const char*, QString> values[] = {
            {"MTGO_SUPPORT", at("support")},
            {"HOME", at("home")},
            {"XDG_CONFIG_HOME", at("config")},
            {"XDG_DATA_HOME", at("data")},
            {"XDG_CACHE_HOME", at("cache")},
            {"XDG_RUNTIME_DIR", at("runtime")},
            {"CORVELLE_BUNDLE", at("Test.app")},
            {"CORVELLE_DESKTOP_RECORD", at("desktop.log")},
            {"CORVELLE_NOTIFY_STANDIN", at("notify")},
            {"CORVELLE_MEMINFO", at("meminfo")},
            {"CORVELLE_MEMORY_PRESSURE", at("pressure")},
            {"CORVELLE_PLATFORM_PROFILE", at("power/platform_profile")},
            {"LANG", QStringLiteral("C.UTF-8")},
        };
        for (const auto& [name, value] : values)
            qputenv(name, QFile::encodeName(value));
        // These could be inherited from the session that starts the tests. LC_ALL would override
        // the LANG set above, and a simulation variable would raise a low-memory warning in tests
        // that expect none.
        for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "DBUS_SESSION_BUS_ADDRESS", "CORVELLE_POWER_BUS",
                                 "CORVELLE_WINDOWS", "MTGO_SIMULATE_LOW_MEMORY", "MTGO_SIMULATE_LOW_POWER"})
            qunsetenv(name);
        // The end-to-end child keeps the display it was given; every other
        // test program has none.
        if (qEnvironmentVariableIsEmpty("WATCHERS_E2E_CHILD"))
            qunsetenv("DISPLAY");
        g_state->tools = std::make_unique<kit::ToolStandIns>();
        qputenv("CORVELLE_TOOLS_DIR", QFile::encodeName(g_state->tools->path()));
        // The build's resources (the localisation tables among them).
        QFile::link(kit::bundleDir() + QStringLiteral("/Contents/Resources"), at("Test.app/Contents/Resources"));
        // Usage events are queued (and never sent: nothing flushes them).
        kit::writeFile(at("Test.app/Contents/Info.plist"),
                       "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>"
                       "<key>CFBundleDisplayName</key><string>Corvelle</string>"
                       "<key>CFBundleShortVersionString</key><string>1.0.0</string>"
                       "<key>CFBundleIdentifier</key><string>local.corvelle.watchers</string>"
                       "<key>MTGOServiceURL</key><string>http://127.0.0.1:9/api</string>"
                       "</dict></plist>");
    }
    void TearDown() override
    {
        delete g_state;
        g_state = nullptr;
    }
};

// Runs before main, so the environment is known by the time the tests start. The framework owns
// the object and deletes it.
const auto* g_registered = ::testing::AddGlobalTestEnvironment(new Environment);

QStringList lines(const QString& path)
{
    return QString::fromUtf8(kit::readFile(path)).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

} // namespace

QString root()
{
    return g_state->dir.path();
}

QString support()
{
    return at("support");
}

QString realSupport()
{
    return at("real-support");
}

kit::ToolStandIns& tools()
{
    return *g_state->tools;
}

QStringList logMessages()
{
    return kit::launcherLogMessages(support());
}

QList<QJsonObject> events(const QString& name)
{
    return kit::queuedEvents(support(), name);
}

QStringList desktopRecord()
{
    return lines(at("desktop.log"));
}

QStringList notifications()
{
    QStringList out;
    // The file records other operations too. Only additions count, so the size of the result is
    // the number of notifications sent, in order.
    for (const QJsonObject& o : kit::readJsonLines(at("notify.log")))
        if (o.value(QStringLiteral("op")).toString() == QLatin1String("add"))
            out << o.value(QStringLiteral("body")).toString();
    return out;
}

void settle()
{
    // Handling one event may post another, so a single pass is not enough. The rounds do not wait
    // for time to pass; something that takes real time needs waitFor.
    for (int i = 0; i < 20; ++i) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents(QEventLoop::AllEvents);
    }
}

bool waitFor(const std::function<bool()>& cond, int timeoutMs)
{
    return kit::waitForEvents(cond, timeoutMs);
}

void WatchersTest::SetUp()
{
    // Events left by the previous test are delivered before its files go, so that they cannot
    // write into the new ones.
    settle();
    // The link's target is removed and made again, not the link, which leads to the new folder as
    // soon as that exists.
    QDir(realSupport()).removeRecursively();
    QDir().mkpath(realSupport() + QStringLiteral("/logs"));
    for (const char* file : {"desktop.log", "notify.log", "meminfo", "pressure", "windows"})
        QFile::remove(at(file));
    QFile::remove(platformProfileFile());
    kit::writeFile(at("notify"), "status=2\n");
    QFile::remove(at("config/local.corvelle.watchers.conf"));
    qputenv("CORVELLE_WINDOWS", QFile::encodeName(at("windows")));
    setWindows({});

    // Time stands still at this moment until a test advances it, so delays can be tested to the
    // millisecond.
    clock = std::make_unique<FakeClock>(QDateTime(QDate(2027, 5, 1), QTime(12, 0), Qt::UTC));
    Clock::install(clock.get());
    table = std::make_unique<kit::FakeProcessTable>();
    table->install();

    // The fakes are already installed and the old settings file is gone, so nothing these objects
    // look up from here on comes from the real machine or the previous test.
    LowPowerWatch::resetForTests();
    WindowTrace::resetForTests();
    MemoryWatch::resetForTests();
    Engine::resetForTests();
    Analytics::resetForTests();
    Settings::resetForTests();
    Brand::resetForTests();
    Localisation::load(QStringLiteral("en"));
    platform::setDockBadge(QString());
    // Removed a second time because the resets and the cleared badge may have written to it. Tests
    // count its lines from an empty record.
    QFile::remove(at("desktop.log"));
}

void WatchersTest::TearDown()
{
    // The trace is stopped and the events are delivered while the fake clock and table still
    // exist.
    WindowTrace::shared().stop();
    settle();
    LowPowerWatch::resetForTests();
    table.reset();
    // The clock is installed as a bare pointer, so it must be taken out before the object is
    // destroyed.
    Clock::install(nullptr);
    clock.reset();
    qunsetenv("CORVELLE_WINDOWS");
}

void WatchersTest::setMemory(double swappedGB, double compressedGB)
{
    // Whole kB, rounded up: 0.1 GB stays at least 0.1 GB.
    const auto kb = [](double gb) { return static_cast<qint64>(std::ceil(gb * 1048576.0)); };
    // Swap in use is not in the file but is the difference of two lines. For 0.1 GB, 104857.6 kB
    // is rounded up to 104858 and taken from the 32 GB total; rounded down, it would fall just
    // short of 0.1. More than 32 GB swapped would make the free amount negative.
    kit::writeFile(at("meminfo"), QStringLiteral("MemTotal:       %1 kB\nMemFree:        1000 kB\nMemAvailable:   %2 kB\n"
                                                 "SwapTotal:      %3 kB\nSwapFree:       %4 kB\nZswap:          %5 kB\n")
                                      .arg(kb(16))
                                      .arg(kb(8))
                                      .arg(kb(32))
                                      .arg(kb(32) - kb(swappedGB))
                                      .arg(kb(compressedGB))
                                      .toLatin1());
}

void WatchersTest::setPressure(double some, double full)
{
    // Only the ten-second averages vary. These placeholders ignore the default locale, so the
    // decimals keep their point even in a test that has switched to German.
    kit::writeFile(at("pressure"), QStringLiteral("some avg10=%1 avg60=0.00 avg300=0.00 total=1\n"
                                                  "full avg10=%2 avg60=0.00 avg300=0.00 total=1\n")
                                       .arg(some, 0, 'f', 2)
                                       .arg(full, 0, 'f', 2)
                                       .toLatin1());
}

void WatchersTest::setWindows(const QByteArray& lines)
{
    // Replaces the whole list; empty content means that no windows are open.
    kit::writeFile(at("windows"), lines);
}

void WatchersTest::setPlatformProfile(const QByteArray& profile)
{
    // Ends in a newline, as the kernel's own file does. SetUp deletes the file, so a test that
    // never calls this runs on a machine without a profile.
    kit::writeFile(platformProfileFile(), profile + '\n');
}

QString WatchersTest::platformProfileFile() const
{
    return at("power/platform_profile");
}

} // namespace watchers
