// Repair: the payload's repair.sh run on the recording fake Wine, judged by
// what it prints; the leftovers of a protected session dealt with first.

#include "tests/launch/LaunchFixture.h"

#include "Analytics.h"
#include "Brand.h"
#include "Clock.h"
#include "Engine/Engine.h"
#include "Paths.h"
#include "Protected/Sandbox.h"
#include "common/User.h"
#include "tests/kit/BundleCopy.h"
#include "tests/kit/Coro.h"
#include "tests/kit/Kit.h"
#include "tests/kit/Printers.h"
#include "tests/kit/ScopedEnv.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QScopeGuard>

// Readable phases in failures.
void PrintTo(const Phase& phase, std::ostream* os)
{
    *os << phase.logName().toStdString() << '(' << phase.message().toStdString() << ')';
}

using namespace launchtest;
using apptest::logMessages;
using apptest::root;
using apptest::support;

namespace {

class Repair : public LaunchTest {
protected:
    void SetUp() override
    {
        LaunchTest::SetUp();
        // The payload's scripts as built; events are recorded (a service
        // address is set, and nothing is ever sent there).
        const QString built = kit::bundleDir() + QStringLiteral("/Contents/Resources/payload/");
        for (const char* script : {"repair.sh", "lib.sh", "fileops"}) {
            const QString to = resources() + QStringLiteral("/payload/") + QLatin1String(script);
            QFile::remove(to);
            ASSERT_TRUE(QFile::copy(built + QLatin1String(script), to)) << script;
        }
        kit::setInfoString(root() + QStringLiteral("/Test.app/Contents/Info.plist"), QStringLiteral("MTGOServiceURL"),
                           QStringLiteral("http://127.0.0.1:9/api"));
        Brand::resetForTests();
        playable();
        kit::writeFile(store() + QStringLiteral("/AB12/mtgo..tion_0003/MTGO.exe"), "MZ");
        kit::writeFile(store() + QStringLiteral("/AB12/manifests/mtgo..tion_0003.manifest"), "<manifest/>");
        kit::writeFile(store() + QStringLiteral("/Data/AB12/settings.xml"), "<keep/>");
        Engine::shared().refresh();
        ASSERT_TRUE(Engine::shared().phase().is(Phase::Kind::ready));
    }
    void TearDown() override
    {
        QDir(Sandbox::home()).removeRecursively();
        LaunchTest::TearDown();
    }
    static QString store() { return Paths::apps20(prefix()); }
    static QStringList events()
    {
        QStringList out;
        const QJsonDocument doc = QJsonDocument::fromJson(kit::readFile(support() + QStringLiteral("/analytics-queue.json")));
        for (const auto& v : doc.array())
            out << v.toObject().value(QStringLiteral("name")).toString();
        return out;
    }
    // Repairs and waits for the engine to leave the repair's phase.
    void repairToEnd()
    {
        Engine& engine = Engine::shared();
        engine.repair();
        EXPECT_TRUE(engine.phase().is(Phase::Kind::launching));
        EXPECT_EQ(engine.stepText(), QStringLiteral("Repair: reinstalling the MTGO client…"));
        ASSERT_TRUE(kit::spinUntil([&] { return !engine.phase().is(Phase::Kind::launching); }));
        EXPECT_EQ(engine.stepText(), QString());
    }
    static QStringList repairLines()
    {
        QStringList out;
        for (const QString& m : logMessages())
            if (m.startsWith(QLatin1String("repair: ")))
                out << m;
        return out;
    }
};

} // namespace

TEST_F(Repair, ReinstallsTheClientAndKeepsTheRest)
{
    repairToEnd();
    Engine& engine = Engine::shared();
    EXPECT_TRUE(engine.phase().is(Phase::Kind::ready));
    EXPECT_EQ(QDir(store()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList{QStringLiteral("Data")});
    EXPECT_EQ(kit::readFile(store() + QStringLiteral("/Data/AB12/settings.xml")), "<keep/>");
    EXPECT_TRUE(QFileInfo::exists(prefix() + QStringLiteral("/.mtgo-dotnet48")));
    EXPECT_TRUE(QFileInfo::exists(Paths::bin() + QStringLiteral("/AudioPatch.exe")));
    EXPECT_TRUE(QFileInfo(Paths::gameWine()).isExecutable());
    EXPECT_TRUE(events().contains(QStringLiteral("repair")));
    EXPECT_EQ(repairLines(), QStringList{QStringLiteral("repair: the client was removed; it installs again at the next start")});
    // The script ran with the engine's script environment.
    bool sawQuery = false;
    for (const kit::FakeWineCall& call : calls()) {
        if (call.args.mid(0, 2) == QStringList{QStringLiteral("reg"), QStringLiteral("query")}) {
            sawQuery = true;
            EXPECT_EQ(call.env.value(QStringLiteral("WINEPREFIX")), prefix());
        }
    }
    EXPECT_TRUE(sawQuery);
}

TEST_F(Repair, AScriptThatFailsIsAFailure)
{
    // No prefix to repair: the script's own message.
    QDir(prefix() + QStringLiteral("/drive_c")).removeRecursively();
    repairToEnd();
    Engine& engine = Engine::shared();
    const QString message = QStringLiteral("The Wine prefix ") + prefix() + QStringLiteral(" has not been created.");
    EXPECT_EQ(engine.phase(), Phase::failed(message));
    EXPECT_EQ(repairLines(), QStringList{QStringLiteral("repair: failed: ") + message});

    // A script that ends without a word.
    engine.refresh();
    QFile::remove(apptest::logFile());
    kit::writeFile(resources() + QStringLiteral("/payload/repair.sh"), "exit 0\n");
    repairToEnd();
    EXPECT_EQ(engine.phase(), Phase::failed(QStringLiteral("The repair did not finish. See the logs.")));
    EXPECT_EQ(repairLines(), QStringList{QStringLiteral("repair: failed: the script did not say it was done")});
}

TEST_F(Repair, OnlyFromTheReadyScreen)
{
    Engine& engine = Engine::shared();
    engine.setPhase(Phase::Kind::running);
    engine.repair();
    EXPECT_TRUE(engine.phase().is(Phase::Kind::running));
    EXPECT_EQ(repairLines(), QStringList{QStringLiteral("repair: not started in the phase running")});
    EXPECT_FALSE(events().contains(QStringLiteral("repair")));
    EXPECT_TRUE(wineCalls().isEmpty());
}

TEST_F(Repair, AStuckSessionCopyStopsItBeforeTheScript)
{
    // The real game folder set aside while the session's copy is in place,
    // and the copy cannot be closed: its Wine session still holds it (a
    // server socket that ending the session does not take away). The
    // server folder lies in the test's temporary folder, as Debian's Wine
    // keeps it.
    const QString temp = root() + QStringLiteral("/repair-tmp");
    QDir().mkpath(temp);
    const kit::ScopedEnv tmpdir("TMPDIR", QFile::encodeName(temp));
    kit::writeFile(prefix() + QStringLiteral("/wineserver"), "wine-Rpr001");
    kit::writeFile(Sandbox::sessionDir() + QStringLiteral("/socket"), "");
    ASSERT_TRUE(Sandbox::sessionDir().startsWith(temp));
    ASSERT_TRUE(Sandbox::sessionRunning());
    QDir().mkpath(Sandbox::home() + QStringLiteral("/drive_c"));
    Sandbox::setActive(true);
    clearCalls();
    // The wait for the session's end runs on a clock the test moves.
    FakeClock clock;
    Clock::install(&clock);
    const auto restore = qScopeGuard([] { Clock::install(nullptr); });
    Engine& engine = Engine::shared();
    engine.repair();
    EXPECT_TRUE(engine.phase().is(Phase::Kind::launching));
    ASSERT_TRUE(kit::spinUntil([&] {
        clock.advance(std::chrono::milliseconds(200));
        return !engine.phase().is(Phase::Kind::launching);
    }));
    EXPECT_EQ(engine.phase(), Phase::failed(Engine::copyStuck));
    EXPECT_EQ(engine.stepText(), QString());
    EXPECT_FALSE(Sandbox::active());
    EXPECT_EQ(repairLines(),
              QStringList{QStringLiteral("repair: the session copy could not be closed; the client was not reinstalled")});
    // The Wine session was ended; no script ran.
    const QList<kit::FakeWineCall> all = calls();
    EXPECT_TRUE(std::any_of(all.begin(), all.end(), [](const kit::FakeWineCall& c) {
        return c.program == QLatin1String("wineserver") && c.args == QStringList{QStringLiteral("-k")};
    }));
    EXPECT_TRUE(wineCalls().isEmpty());
    EXPECT_TRUE(QFileInfo::exists(store() + QStringLiteral("/AB12/mtgo..tion_0003/MTGO.exe")));
    QDir(temp).removeRecursively();
}
