// The real launcher's "--carryback-test" mode, from a copy of the bundle
// with its support folder and home in a temporary folder.

#include "tests/kit/BundleCopy.h"
#include "tests/kit/Kit.h"
#include "tests/kit/Printers.h"
#include "tests/kit/ToolStandIns.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <csignal>
#include <pwd.h>
#include <unistd.h>

namespace {

class CarrybackMode : public ::testing::Test {
protected:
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

TEST_F(CarrybackMode, AsTheLastArgumentItIsNoModeAtAll)
{
    ASSERT_TRUE(bundle.ok());
    QProcess p;
    p.setProcessEnvironment(kit::launcherEnv(dir.path(), tools.path()));
    p.start(bundle.executable(), {QStringLiteral("--carryback-test")});
    ASSERT_TRUE(p.waitForStarted(10000));
    ASSERT_TRUE(kit::waitForPhaseFile(at(QStringLiteral("support")), "needsInstall", 30000));
    ::kill(static_cast<pid_t>(p.processId()), SIGTERM);
    ASSERT_TRUE(p.waitForFinished(10000));
    EXPECT_EQ(p.exitCode(), 0);
    EXPECT_TRUE(p.readAllStandardOutput().isEmpty());
}
