// The settings window in the real launcher, run from a copy of the bundle
// on a ready installation: opened through the player's clicks (the user
// actions), closed and opened again, and opened while it is shown, it is
// one window made once, whose content loads without a fault.

#include "tests/kit/BundleCopy.h"
#include "tests/kit/FakeInstall.h"
#include "tests/kit/Kit.h"
#include "tests/kit/PidNamespace.h"
#include "tests/kit/ToolStandIns.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QProcessEnvironment>
#include <QTemporaryDir>

namespace {

// Runs the launcher as a real process in its own PID namespace and steers it from a shell script
// that appends actions to a file and follows progress in the log. The fixture keeps the support
// data, the actions file and TMPDIR in one temporary folder and builds the environment that points
// there. The test judges the run by the script's exit code first and then by counting log
// messages.
class SettingsE2E : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(bundle.ok()) << "no launcher bundle to copy at " << kit::bundleDir().toStdString();
        env = kit::launcherEnv(dir.path(), tools.path());
        QDir().mkpath(path(QStringLiteral("tmp")));
        env.insert(QStringLiteral("TMPDIR"), path(QStringLiteral("tmp")));
    }

    QString path(const QString& sub) const { return dir.path() + QLatin1Char('/') + sub; }
    QString support() const { return path(QStringLiteral("support")); }

    QTemporaryDir dir;
    kit::BundleCopy bundle;
    kit::ToolStandIns tools;
    QProcessEnvironment env;
};

} // namespace

TEST_F(SettingsE2E, TheGearOpensOneWindowForTheLifeOfTheProcess)
{
    if (!kit::pidNamespaceAvailable())
        GTEST_SKIP() << "no PID namespaces here (unshare -fp --mount-proc)";
    kit::installPlayable(support(), false);
    kit::writeFile(path(QStringLiteral("actions")), "");
    env.insert(QStringLiteral("CORVELLE_USER_ACTIONS"), path(QStringLiteral("actions")));
    env.insert(QStringLiteral("EXE"), bundle.executable());
    env.insert(QStringLiteral("LOG"), support() + QStringLiteral("/logs/launcher.log"));
    env.insert(QStringLiteral("ACTIONS"), path(QStringLiteral("actions")));

    // Opening a window that is already shown is expected to log neither "made" nor "shown again",
    // so the last wait counts "user actions: settings" lines up to three. The close-settings
    // action does not match that fixed string. At 0.05 s a turn, 6000 turns allow about 300 s.
    const kit::RunResult r = kit::runInPidNamespace(kit::launcherScriptHelpers() + QStringLiteral(R"SH(
"$EXE" & app=$!
wait_for "$LOG" "phase → ready" || exit 1
echo settings >>"$ACTIONS"
wait_for "$LOG" "settings window: made" || exit 1
echo close-settings >>"$ACTIONS"
echo settings >>"$ACTIONS"
wait_for "$LOG" "settings window: shown again" || exit 1
echo settings >>"$ACTIONS"
n=0
while [ "$(grep -cF "user actions: settings" "$LOG")" -lt 3 ]; do n=$((n + 1)); [ $n -lt 6000 ] || exit 1; sleep 0.05; done
quit_launcher
)SH"),
                                                    env, 180000);
    // A wait that runs out ends the script with 1, so both outputs are printed here before the log
    // is counted.
    ASSERT_EQ(r.exitCode, 0) << r.out.constData() << r.err.constData();
    const QStringList log = kit::launcherLogMessages(support());
    EXPECT_EQ(log.filter(QStringLiteral("settings window: made")).size(), 1) << log.join('\n').toStdString();
    EXPECT_EQ(log.filter(QStringLiteral("settings window: shown again")).size(), 1) << log.join('\n').toStdString();
    EXPECT_TRUE(log.filter(QStringLiteral("sheet: ")).isEmpty()) << log.join('\n').toStdString();
}
