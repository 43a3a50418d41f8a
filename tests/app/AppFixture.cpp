#include "tests/app/AppFixture.h"

#include "Analytics.h"
#include "Brand.h"
#include "Engine/Engine.h"
#include "tests/kit/Kit.h"
#include "tests/kit/PrivateSystemBus.h"
#include "tests/kit/Stragglers.h"
#include "tests/kit/WineFolders.h"
#include "RemoteBeta/RemoteHelper.h"
#include "Updates/ReviewPrompt.h"
#include "Protected/Sandbox.h"
#include "Settings.h"
#include "Updates/Updater.h"
#include "Views/ViewModels.h"

#include <QDir>
#include <QFile>

namespace apptest {

namespace {

struct State {
    QTemporaryDir dir;
    std::unique_ptr<kit::ToolStandIns> tools;
    // Empty, in force below every test's table for the whole program: no
    // test reaches the machine's processes, not even between two tests.
    kit::FakeProcessTable machineless;
    std::unique_ptr<kit::FakeProcessTable> noProcesses;
    // The sandbox's Wine session folder makes /tmp/.wine-<uid>.
    kit::WineUserFolder wineFolder;
    // The system bus of the whole program: no test reaches the machine's.
    std::unique_ptr<kit::PrivateSystemBus> systemBus;
};
State* g_state = nullptr;

void forgetModels()
{
    Views::resetForTests();
    Engine::resetForTests();
    Updater::resetForTests();
    ReviewPrompt::resetForTests();
    RemoteHelper::resetForTests();
    Analytics::resetForTests();
    Settings::resetForTests();
    Brand::resetForTests();
}

class AppEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        g_state = new State();
        g_state->machineless.install();
        const QString r = g_state->dir.path();
        for (const char* sub : {"support/logs", "home", "config", "data", "cache"})
            QDir().mkpath(r + QLatin1Char('/') + QLatin1String(sub));
        qputenv("MTGO_SUPPORT", QFile::encodeName(r + QStringLiteral("/support")));
        qputenv("HOME", QFile::encodeName(r + QStringLiteral("/home")));
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(r + QStringLiteral("/config")));
        qputenv("XDG_DATA_HOME", QFile::encodeName(r + QStringLiteral("/data")));
        qputenv("XDG_CACHE_HOME", QFile::encodeName(r + QStringLiteral("/cache")));
        g_state->tools = std::make_unique<kit::ToolStandIns>();
        qputenv("CORVELLE_TOOLS_DIR", QFile::encodeName(g_state->tools->path()));
        qputenv("CORVELLE_DESKTOP_RECORD", QFile::encodeName(r + QStringLiteral("/desktop.log")));
        qputenv("CORVELLE_WINDOWS", QFile::encodeName(r + QStringLiteral("/windows")));
        g_state->systemBus = std::make_unique<kit::PrivateSystemBus>(r + QStringLiteral("/bus"));
        qputenv("DBUS_SYSTEM_BUS_ADDRESS", g_state->systemBus->address().toUtf8());
        // A bundle without a web-service address unless a test makes one.
        QDir().mkpath(r + QStringLiteral("/Test.app/Contents/Resources"));
        kit::writeFile(r + QStringLiteral("/Test.app/Contents/Info.plist"),
                       "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>"
                       "<key>CFBundleDisplayName</key><string>Corvelle</string>"
                       "<key>CFBundleShortVersionString</key><string>1.0.0</string>"
                       "<key>CFBundleIdentifier</key><string>local.corvelle.tests</string>"
                       "</dict></plist>");
        qputenv("CORVELLE_BUNDLE", QFile::encodeName(r + QStringLiteral("/Test.app")));
    }
    // The temporary root and the tools folder go with the program's tests;
    // the shared models first, so nothing writes into the folder after.
    void TearDown() override
    {
        forgetModels();
        g_state->noProcesses.reset();
        platform::ProcessTable::install(nullptr);
        kit::endProcessesUsing(g_state->dir.path());
        delete g_state;
        g_state = nullptr;
    }
};

const auto* g_registered = ::testing::AddGlobalTestEnvironment(new AppEnvironment);

} // namespace

QString root()
{
    return g_state->dir.path();
}

QString systemBusAddress()
{
    return g_state->systemBus->address();
}

QString support()
{
    return root() + QStringLiteral("/support");
}

QString logFile()
{
    return support() + QStringLiteral("/logs/launcher.log");
}

QString readText(const QString& path)
{
    return QString::fromUtf8(kit::readFile(path));
}

QStringList logMessages()
{
    QStringList out;
    for (const QString& line : readText(logFile()).split(QLatin1Char('\n'), Qt::SkipEmptyParts))
        out << line.mid(26);   // "YYYY-MM-DD HH:MM:SS +0000 "
    return out;
}

kit::ToolStandIns& tools()
{
    return *g_state->tools;
}

void freshStart()
{
    QDir(support()).removeRecursively();
    QDir().mkpath(support() + QStringLiteral("/logs"));
    forgetModels();
    QFile::remove(root() + QStringLiteral("/config/local.corvelle.tests.conf"));
    Sandbox::setActive(false);
    // Whatever an earlier test left in force (its own table included) gives
    // way to a new empty table on top of the program's one.
    g_state->noProcesses.reset();
    platform::ProcessTable::install(&g_state->machineless);
    g_state->noProcesses = std::make_unique<kit::FakeProcessTable>();
    g_state->noProcesses->install();
}

} // namespace apptest
