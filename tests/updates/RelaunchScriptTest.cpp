// The relaunch script with the real bash, rm, mv and setsid, on bundles in a
// temporary folder whose executables are small scripts that note which
// bundle they were started from.

#include "Updates/Updater.h"

#include "platform/ChildProcess.h"
#include "tests/kit/Kit.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <csignal>
#include <cstdlib>
#include <unistd.h>

namespace {

class RelaunchScript : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir.isValid()); }
    void TearDown() override
    {
        // An unremovable leftover made by chmod must go with the folder.
        kit::run(QStringLiteral("/bin/chmod"), {QStringLiteral("-R"), QStringLiteral("u+rwx"), dir.path()});
    }

    QString path(const QString& name) const { return dir.path() + QLatin1Char('/') + name; }
    QString running() const { return path(QStringLiteral("Corvelle.app")); }
    QString staged() const { return path(QStringLiteral(".Corvelle-update.app")); }
    QString old() const { return Updater::oldBundlePath(running()); }
    QString startedFile() const { return path(QStringLiteral("started")); }

    // A bundle whose executable appends label to the started file.
    void makeBundle(const QString& at, const QByteArray& label)
    {
        QDir().mkpath(at + QStringLiteral("/Contents/MacOS"));
        kit::writeFile(at + QStringLiteral("/Contents/label"), label);
        kit::writeFile(at + QStringLiteral("/Contents/MacOS/Corvelle"),
                       "#!/bin/sh\necho " + label + " >> '" + QFile::encodeName(startedFile()) + "'\n", true);
    }
    QByteArray labelAt(const QString& at) const { return kit::readFile(at + QStringLiteral("/Contents/label")); }
    // The new bundle in the running one's place, started; nothing beside it.
    void expectSwappedAndStarted() const
    {
        EXPECT_EQ(labelAt(running()), "new");
        EXPECT_FALSE(QFileInfo::exists(staged()));
        EXPECT_FALSE(QFileInfo::exists(old()));
        EXPECT_EQ(kit::readFile(startedFile()), "new\n");
    }

    // Starts the script for the launcher process pid, optionally through a
    // wrapper (a program and its leading arguments).
    std::shared_ptr<platform::ChildProcess> start(pid_t pid, const QStringList& wrapper = {})
    {
        platform::SpawnOptions spawn;
        QStringList args{QStringLiteral("-c"), Updater::relaunchScript(), QStringLiteral("corvelle-update"), running(),
                         staged(), old(), QStringLiteral("Corvelle"), QString::number(pid)};
        if (wrapper.isEmpty()) {
            spawn.program = QStringLiteral("/bin/bash");
        } else {
            spawn.program = wrapper.first();
            args = wrapper.mid(1) + args;
        }
        spawn.arguments = args;
        spawn.newSession = true;
        return platform::ChildProcess::start(spawn);
    }

    // A launcher that has quit: a process id no process can have. (The id
    // of a child that has ended is no such thing: on a busy machine another
    // program may get it again at once, and the script then waits for that
    // one.) Linux gives out ids below its pid_max, which is at most 2^22.
    static pid_t endedProcess() { return 4194304; }

    // Waits for the script's end and for the started bundle's whole note
    // (the file exists a moment before its line is in it).
    bool finish(const std::shared_ptr<platform::ChildProcess>& script)
    {
        EXPECT_TRUE(script->started());
        EXPECT_EQ(script->waitBlocking(), 0);
        return kit::waitUntil([this] { return kit::readFile(startedFile()).endsWith('\n'); }, kit::safetyNetMs);
    }

    QTemporaryDir dir;
};

// The script's sleep between checks, a child of the script.
bool sleepingChildOf(pid_t parent)
{
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        const QByteArray stat = kit::readFile(QStringLiteral("/proc/%1/stat").arg(entry));
        const qsizetype close = stat.lastIndexOf(')');
        if (close < 0)
            continue;
        const QList<QByteArray> fields = stat.mid(close + 2).split(' ');
        if (fields.value(1).toInt() == parent && stat.contains("(sleep)"))
            return true;
    }
    return false;
}

} // namespace

TEST_F(RelaunchScript, WaitsForTheLauncherThenSwapsAndStartsTheNewBundle)
{
    makeBundle(running(), "old");
    makeBundle(staged(), "new");
    platform::SpawnOptions sleeper;
    sleeper.program = QStringLiteral("/bin/sleep");
    sleeper.arguments = {QStringLiteral("600")};
    auto launcher = platform::ChildProcess::start(sleeper);
    ASSERT_TRUE(launcher->started());
    auto script = start(launcher->pid());
    // Once the script sleeps between its checks it has seen the launcher
    // alive: nothing has moved.
    ASSERT_TRUE(kit::waitUntil([&] { return sleepingChildOf(script->pid()); }, kit::safetyNetMs));
    EXPECT_EQ(labelAt(running()), "old");
    EXPECT_EQ(labelAt(staged()), "new");
    EXPECT_FALSE(QFileInfo::exists(startedFile()));
    launcher->sendSignal(SIGTERM);
    launcher->waitBlocking();
    ASSERT_TRUE(finish(script));
    expectSwappedAndStarted();
}

TEST_F(RelaunchScript, ALeftoverOldBundleIsRemovedFirst)
{
    makeBundle(running(), "old");
    makeBundle(staged(), "new");
    makeBundle(old(), "leftover");
    ASSERT_TRUE(finish(start(endedProcess())));
    expectSwappedAndStarted();
}

TEST_F(RelaunchScript, AnUnremovableOldBundleLeavesTheRunningOneInPlace)
{
    makeBundle(running(), "old");
    makeBundle(staged(), "new");
    std::shared_ptr<platform::ChildProcess> script;
    if (::geteuid() == 0) {
        // Root removes anything a mode forbids; a mount point it cannot.
        if (std::system("/usr/bin/unshare -m /bin/true >/dev/null 2>&1") != 0)
            GTEST_SKIP() << "no mount namespace here";
        QDir().mkpath(old());
        script = start(endedProcess(), {QStringLiteral("/usr/bin/unshare"), QStringLiteral("-m"), QStringLiteral("/bin/bash"),
                                        QStringLiteral("-c"),
                                        // $6 is the old bundle's place among the script's arguments.
                                        QStringLiteral("mount -t tmpfs leftover \"$6\" && echo x > \"$6/leftover\" && "
                                                       "exec /bin/bash \"$@\""),
                                        QStringLiteral("wrapper")});
    } else {
        QDir().mkpath(old() + QStringLiteral("/Contents/Locked"));
        kit::writeFile(old() + QStringLiteral("/Contents/Locked/file"), "x");
        QFile::setPermissions(old() + QStringLiteral("/Contents/Locked"), QFileDevice::ReadOwner | QFileDevice::ExeOwner);
        script = start(endedProcess());
    }
    ASSERT_TRUE(finish(script));
    // Not moved aside, not nested into the leftover: the old launcher runs
    // again from where it was, and the staged copy waits for the next try.
    EXPECT_EQ(labelAt(running()), "old");
    EXPECT_FALSE(QFileInfo::exists(old() + QStringLiteral("/Corvelle.app")));
    EXPECT_EQ(labelAt(staged()), "new");
    EXPECT_EQ(kit::readFile(startedFile()), "old\n");
}

TEST_F(RelaunchScript, AMissingStagedBundleBringsTheOldOneBack)
{
    makeBundle(running(), "old");
    ASSERT_TRUE(finish(start(endedProcess())));
    EXPECT_EQ(labelAt(running()), "old");
    EXPECT_FALSE(QFileInfo::exists(old()));
    EXPECT_EQ(kit::readFile(startedFile()), "old\n");
}
