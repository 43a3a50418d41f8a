// The real launcher's "--carryback-test" mode, from a copy of the bundle
// with its support folder and home in a temporary folder, and without its
// folder argument.

#include "tests/kit/BundleCopy.h"
#include "tests/kit/Kit.h"
#include "tests/kit/Printers.h"
#include "tests/kit/ToolStandIns.h"
#include "tests/kit/WineFolders.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>

#include <optional>
#include <pwd.h>
#include <unistd.h>

namespace {

// The launcher's sandbox settings make Wine's user folder /tmp/.wine-<uid>;
// it goes when the program's tests are done (when nothing else is in it).
class WineFolderEnvironment : public ::testing::Environment {
    std::optional<kit::WineUserFolder> m_folder;
    void SetUp() override { m_folder.emplace(); }
    void TearDown() override { m_folder.reset(); }
};
const auto* g_wineFolder = ::testing::AddGlobalTestEnvironment(new WineFolderEnvironment);

class CarrybackMode : public ::testing::Test {
protected:
    // The sandbox sessions' keepers end before the test's folder goes.
    void TearDown() override { EXPECT_TRUE(kit::waitForSandboxSessions(dir.path() + QStringLiteral("/runtime"))); }

    QString at(const QString& rel) const { return dir.path() + QLatin1Char('/') + rel; }
    kit::RunResult launcher(const QStringList& args)
    {
        return kit::run(bundle.executable(), args, kit::launcherEnv(dir.path(), tools.path()), 60000);
    }
    static QString login()
    {
        const passwd* pw = ::getpwuid(::getuid());
        return pw ? QString::fromLocal8Bit(pw->pw_name) : qEnvironmentVariable("USER");
    }

    QTemporaryDir dir;
    kit::BundleCopy bundle;
    kit::ToolStandIns tools;
};

} // namespace

TEST_F(CarrybackMode, PrintsItsSevenChecksAndEndsWithZero)
{
    ASSERT_TRUE(bundle.ok());
    const kit::RunResult r = launcher({QStringLiteral("--carryback-test"), at(QStringLiteral("t"))});
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_EQ(QString::fromUtf8(r.out).split(QLatin1Char('\n'), Qt::SkipEmptyParts),
              (QStringList{QStringLiteral("ok   two files taken over"), QStringLiteral("ok   settings came back"),
                           QStringLiteral("ok   user.config came back"), QStringLiteral("ok   BinaryFormatter file left out"),
                           QStringLiteral("ok   program file left out"), QStringLiteral("ok   link left out"),
                           QStringLiteral("ok   nothing again the second time")}));
    // A mode: no normal start, so no phase was ever written.
    EXPECT_FALSE(QFileInfo::exists(at(QStringLiteral("support/game-phase"))));
}

TEST_F(CarrybackMode, AFailedCheckPrintsFailAndEndsWithOne)
{
    ASSERT_TRUE(bundle.ok());
    // Something that is no file stands where the settings go back.
    const QString settings = at(QStringLiteral("t/home/drive_c/users/") + login() +
                                QStringLiteral("/AppData/Local/Apps/2.0/Data/a/b/app/Data/AppFiles/X/user_settings"));
    QDir().mkpath(settings);
    const kit::RunResult r = launcher({QStringLiteral("--carryback-test"), at(QStringLiteral("t"))});
    EXPECT_EQ(r.exitCode, 1);
    const QStringList lines = QString::fromUtf8(r.out).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 7) << r.out.toStdString();
    EXPECT_EQ(lines[0], QStringLiteral("FAIL two files taken over"));
    EXPECT_EQ(lines[2], QStringLiteral("ok   user.config came back"));
}

// Without its folder the mode says what it needs, as the self-test's
// preconditions do, instead of starting the launcher.
TEST_F(CarrybackMode, WithoutItsFolderItSaysWhatItNeeds)
{
    ASSERT_TRUE(bundle.ok());
    const kit::RunResult r = launcher({QStringLiteral("--carryback-test")});
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(QString::fromUtf8(r.out), QStringLiteral("--carryback-test needs a folder: --carryback-test <folder>\n"));
    EXPECT_FALSE(QFileInfo::exists(at(QStringLiteral("support/game-phase"))));
}
