/*
 * Gives each launch test a fresh bundle and known settings, then reads the fake Wine's record back
 * as short strings that tests compare. SetUp fills the bundle's resources and sets the manifest
 * address. A test then calls playable(), which fills the optional runtime that script(),
 * wineCalls() and clearCalls() dereference, so none of them may run before it.
 */
#include "tests/launch/LaunchFixture.h"

#include "Brand.h"
#include "Protected/Sandbox.h"
#include "tests/kit/BundleCopy.h"
#include "tests/kit/FakeInstall.h"
#include "tests/kit/Kit.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

namespace launchtest {

namespace {

// Read once per process by the launcher: this program counts as Apple
// silicon, where the engine is a setting.
const bool g_appleSilicon = [] {
    // Set during static initialization, so both values are in place before a test body makes the
    // launcher read them.
    qputenv("CORVELLE_HOST_ARCH", "arm64");
    qputenv("CORVELLE_ROSETTA", "1");
    return true;
}();

} // namespace

const QString kManifestURL = QStringLiteral("https://patch.invalid/patch/mtg/live/client/MTGO.application");

void setManifestURL(const QString& url)
{
    kit::setInfoString(apptest::root() + QStringLiteral("/Test.app/Contents/Info.plist"), QStringLiteral("MTGOManifestURL"), url);
    // Comes after the rewrite, so that what Brand reads next is the new address.
    Brand::resetForTests();
}

QString resources()
{
    return apptest::root() + QStringLiteral("/Test.app/Contents/Resources");
}

QString prefix()
{
    return apptest::support() + QStringLiteral("/prefix");
}

QString toolsFolder()
{
    return prefix() + QStringLiteral("/drive_c/mtgo-tools");
}

QString describe(const kit::FakeWineCall& call)
{
    QStringList words = call.args;
    if (!words.isEmpty()) {
        // Without a separator both searches give -1, so mid(0) keeps a bare name whole. In
        // C:\mtgo-tools\AutoInstall.exe the last one is at 13, and mid(14) leaves AutoInstall.exe.
        const qsizetype cut = std::max(words[0].lastIndexOf(QLatin1Char('\\')), words[0].lastIndexOf(QLatin1Char('/')));
        words[0] = words[0].mid(cut + 1);
    }
    return words.join(QLatin1Char(' '));
}

void LaunchTest::SetUp()
{
    ASSERT_TRUE(g_appleSilicon);
    apptest::freshStart();
    // The bundle's helper tool sources and dock-name library, as built.
    const QString built = kit::bundleDir() + QStringLiteral("/Contents/Resources");
    QDir().mkpath(resources() + QStringLiteral("/payload"));
    QDirIterator it(built + QStringLiteral("/payload"), {QStringLiteral("*.cs")}, QDir::Files);
    while (it.hasNext()) {
        const QString from = it.next();
        const QString to = resources() + QStringLiteral("/payload/") + it.fileName();
        // QFile::copy refuses to overwrite, so a copy left by an earlier test would fail the
        // assertion.
        QFile::remove(to);
        ASSERT_TRUE(QFile::copy(from, to)) << from.toStdString();
    }
    QFile::remove(resources() + QStringLiteral("/libpennant.so"));
    ASSERT_TRUE(QFile::copy(built + QStringLiteral("/libpennant.so"), resources() + QStringLiteral("/libpennant.so")));
    setManifestURL(kManifestURL);
    Settings& settings = Settings::shared();
    settings.setEnginePreference(WineEngine::rosetta);
    settings.setAutoConfirmInstall(true);
    settings.setAllowClientFileFixes(true);
    settings.setSound(true);
    settings.setDetailedLogs(false);
}

void LaunchTest::TearDown()
{
    // The switch outlives the test object, and a test such as ProtectedStartCheck ends with it on.
    Sandbox::setActive(false);
    Brand::resetForTests();
}

void LaunchTest::playable(WineEngine engine, bool configured)
{
    runtime = kit::installPlayable(apptest::support(), engine == WineEngine::arm64, configured);
    // Even an empty script gets the clickOnce default, so a test that sets none starts no process.
    script({});
    Settings::shared().setEnginePreference(engine);
}

void LaunchTest::script(QJsonObject script) const
{
    // A caller's own clickOnce object is kept as given; a flag missing from it is not filled in.
    if (!script.contains(QStringLiteral("clickOnce")))
        script.insert(QStringLiteral("clickOnce"), QJsonObject{{QStringLiteral("service"), false}, {QStringLiteral("game"), false}});
    runtime->setScript(script);
}

QStringList LaunchTest::wineCalls() const
{
    QStringList out;
    for (const kit::FakeWineCall& call : calls()) {
        if (call.program == QLatin1String("wine"))
            out << describe(call);
    }
    return out;
}

void LaunchTest::clearCalls() const
{
    QFile::remove(runtime->recordPath());
    QFile::remove(runtime->recordPath() + QStringLiteral(".counts"));
}

bool LaunchTest::run(QCoro::Task<>&& task, int ms)
{
    return kit::await(std::move(task), ms);
}

} // namespace launchtest
