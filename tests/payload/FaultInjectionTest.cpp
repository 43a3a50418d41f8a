// The install scripts stopped at every step: TERM (the launcher quitting)
// and KILL at the named points of a run (before and after the runtime swap,
// while and after the old runtime is moved aside on a file system without an
// exchange, between the last writes, after the final "DONE"), while the
// runtime is unpacked and while prefixprep works; then a run to the end. The
// installation is at every moment either the old one, intact, or the new
// one, complete; a marker only with a complete installation; after a TERM
// the old runtime is in its place again; nothing left behind after the
// second run.

#include "tests/payload/PayloadKit.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <vector>

using namespace payloadtest;

namespace {

const QByteArray kOldVersion = "aaaaaaaaaaaa";

struct Scenario {
    const char* name;
    const char* script;
    bool arm64;
    bool upgrade;   // the runtime upgrade's role (the marker is kept)
};

const Scenario kArm64Upgrade{"Arm64Upgrade", "install-arm64.sh", true, true};
const Scenario kArm64Reinstall{"Arm64Reinstall", "install-arm64.sh", true, false};
const Scenario kRosettaReinstall{"RosettaReinstall", "install.sh", false, false};

// Where a run is stopped: a checkpoint of the scripts, or one of the two
// children that stay until they are ended ("unpack": the unpacker,
// "prefixprep": the tool). On a file system that cannot exchange two
// entries a swap takes two moves: "moved-aside" is the moment the first
// one has ended while the script still waits for the file helper (a signal
// is handled only after it), "set-aside" the checkpoint between the two.
// "verdict" comes after the final status line.
struct Case {
    Scenario scenario;
    const char* point;
    int signal;
};

void PrintTo(const Case& c, std::ostream* os)
{
    *os << c.scenario.name << " stopped at " << c.point << " by " << (c.signal == SIGTERM ? "TERM" : "KILL");
}

bool withoutExchange(const QString& point)
{
    return point == QLatin1String("set-aside") || point == QLatin1String("moved-aside");
}

std::vector<Case> cases()
{
    std::vector<Case> out;
    for (const Scenario& s : {kArm64Upgrade, kArm64Reinstall, kRosettaReinstall}) {
        for (const char* point : {"unpack", "swap", "moved-aside", "set-aside", "swapped", "prefixprep", "version", "marker",
                                  "finished", "verdict"}) {
            // install.sh writes no runtime version.
            if (!s.arm64 && QByteArray(point) == "version")
                continue;
            for (int signal : {SIGTERM, SIGKILL})
                out.push_back({s, point, signal});
        }
    }
    return out;
}

std::string caseName(const ::testing::TestParamInfo<Case>& info)
{
    std::string point = info.param.point;
    for (char& ch : point) {
        if (ch == '-')
            ch = '_';
    }
    return std::string(info.param.scenario.name) + "_" + point + (info.param.signal == SIGTERM ? "_TERM" : "_KILL");
}

// Nobody holds the installation lock (the test takes it for a moment).
bool lockIsFree(const QString& support)
{
    const int fd = ::open(QFile::encodeName(support + QStringLiteral("/.install.lock")).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return true;
    const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return free;
}

// The installation as the interrupted run left it.
struct State {
    bool runtimeThere = false;
    QMap<QString, QByteArray> runtime;   // without ".version"
    std::optional<QByteArray> version;
    bool marker = false;
    bool installed = false;
    QString status;
};

class FaultInjection : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(b.ok()) << "the bundle's payload folder is missing; build first";
        ASSERT_TRUE(b.useCheckpoints());
        const Scenario& s = GetParam().scenario;
        binPath = s.arm64 ? QStringLiteral("MTGO.app/Contents/Resources/bin")
                          : QStringLiteral("Wine Staging.app/Contents/Resources/wine/bin");
        runtime = b.support() + (s.arm64 ? QStringLiteral("/wine-arm64") : QStringLiteral("/wine"));
        marker = b.support() + (s.arm64 ? QStringLiteral("/prefix-arm64/.mtgo-arm64-ready") : QStringLiteral("/prefix/.mtgo-dotnet48"));

        // The new runtime, with a file of its own.
        const QString archive = b.root() + QStringLiteral("/runtime.tar.gz");
        QMap<QString, QByteArray> extra{{QStringLiteral("new-file"), "new"}};
        if (s.arm64)
            extra.insert(QStringLiteral("MTGO.app/Contents/Resources/runtime.json"), "{}\n");
        const QByteArray bytes = b.makeRuntimeArchive(archive, binPath, extra);
        ASSERT_FALSE(bytes.isEmpty());
        if (s.arm64) {
            identifier = b.pinArm64Runtime(archive, bytes).left(12).toLatin1();
        } else {
            QMap<QString, QString> sources = pinned(QStringLiteral("WINE_X86_64"), archive, bytes);
            sources.insert(b.audioPatch("MZ audio patch"));
            b.writeSources(sources);
        }
        const QString unpacked = b.root() + QStringLiteral("/new-runtime");
        QDir().mkpath(unpacked);
        ASSERT_EQ(kit::run(QStringLiteral("tar"), {QStringLiteral("-xzf"), archive, QStringLiteral("-C"), unpacked}).exitCode, 0);
        newFiles = snapshot(unpacked);

        // The complete installation of an older build.
        b.installFakeWine(runtime + QLatin1Char('/') + binPath);
        kit::writeFile(runtime + QStringLiteral("/old-file"), "old");
        if (s.arm64)
            kit::writeFile(runtime + QStringLiteral("/.version"), kOldVersion);
        else
            kit::writeFile(b.support() + QStringLiteral("/bin/AudioPatch.exe"), "MZ old audio patch");
        kit::writeFile(marker, "");
        QDir().mkpath(marker.section(QLatin1Char('/'), 0, -2) + QStringLiteral("/drive_c"));
        oldRuntime = snapshot(runtime);
    }

    QProcessEnvironment env() const
    {
        return GetParam().scenario.upgrade ? b.upgradeEnv() : b.installEnv();
    }

    QString script() const { return b.payload() + QLatin1Char('/') + QLatin1String(GetParam().scenario.script); }

    State state() const
    {
        State st;
        st.runtimeThere = entryExists(runtime);
        st.runtime = snapshot(runtime);
        st.runtime.remove(QStringLiteral(".version"));
        if (QFileInfo(runtime + QStringLiteral("/.version")).isFile())
            st.version = kit::readFile(runtime + QStringLiteral("/.version"));
        st.marker = entryExists(marker);
        st.installed = installedFor(b.support(), GetParam().scenario.arm64 ? QStringLiteral("arm64") : QStringLiteral("rosetta"));
        st.status = b.status();
        return st;
    }

    // The old runtime as it was, with its own version.
    bool isOld(const State& st) const
    {
        QMap<QString, QByteArray> old = oldRuntime;
        old.remove(QStringLiteral(".version"));
        return st.runtime == old && (!GetParam().scenario.arm64 || st.version == kOldVersion);
    }

    void TearDown() override
    {
        if (pipeFd >= 0)
            ::close(pipeFd);
    }

    PayloadBundle b;
    QString binPath, runtime, marker;
    QByteArray identifier;
    QMap<QString, QByteArray> newFiles, oldRuntime;
    int pipeFd = -1;   // the checkpoint's pipe, held open by the test
};

INSTANTIATE_TEST_SUITE_P(Steps, FaultInjection, ::testing::ValuesIn(cases()), caseName);

TEST_P(FaultInjection, LeavesTheOldOrTheNewInstallationAndTheNextRunCompletes)
{
    const Case& c = GetParam();
    const QString point = QLatin1String(c.point);
    QProcessEnvironment stopped = env();
    const QString record = b.root() + QStringLiteral("/checkpoints");
    stopped.insert(QStringLiteral("CHECKPOINT_RECORD"), record);
    QString pidFile;
    int children = 0;
    if (point == QLatin1String("unpack")) {
        const QString tools = b.root() + QStringLiteral("/tools");
        QDir().mkpath(tools);
        ASSERT_TRUE(QFile::copy(stubsDir() + QStringLiteral("/blocking-tar"), tools + QStringLiteral("/tar")));
        stopped.insert(QStringLiteral("PATH"), tools + QLatin1Char(':') + stopped.value(QStringLiteral("PATH")));
        pidFile = b.root() + QStringLiteral("/tar.pids");
        stopped.insert(QStringLiteral("STUB_TAR_PIDS"), pidFile);
        children = 1;
    } else if (point == QLatin1String("prefixprep")) {
        pidFile = b.root() + QStringLiteral("/prefixprep.pids");
        stopped.insert(QStringLiteral("STUB_MODE"), QStringLiteral("hang"));
        stopped.insert(QStringLiteral("STUB_PIDS"), pidFile);
        children = 2;
    } else {
        const QString pipe = b.root() + QStringLiteral("/checkpoint.pipe");
        ASSERT_EQ(::mkfifo(QFile::encodeName(pipe).constData(), 0600), 0);
        // Held open from here on: a line written before the run opens the
        // pipe waits there for it (a write-only open would find no reader
        // yet, and the run would wait for ever).
        pipeFd = ::open(QFile::encodeName(pipe).constData(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(pipeFd, 0);
        stopped.insert(QStringLiteral("CHECKPOINT_STOP"), point);
        stopped.insert(QStringLiteral("CHECKPOINT_PIPE"), pipe);
    }
    if (withoutExchange(point)) {
        // A file system without an exchange of two entries.
        ASSERT_TRUE(QFile::rename(b.fileops(), b.fileops() + QStringLiteral(".real")));
        ASSERT_TRUE(QFile::copy(stubsDir() + QStringLiteral("/fileops-noexchange"), b.fileops()));
    }

    QProcess p;
    startScript(p, script(), stopped);
    ASSERT_TRUE(p.waitForStarted());
    QList<qint64> left;
    if (children > 0) {
        left = waitForPids(pidFile, children);
        ASSERT_EQ(left.size(), children) << "the run did not get to " << c.point;
    } else {
        ASSERT_TRUE(kit::waitUntil([&] { return kit::readFile(record).contains(point.toUtf8() + ' '); }, kSafetyNetMs))
            << "the run did not get to " << c.point << ": " << p.readAllStandardOutput().constData();
    }
    ::kill(static_cast<pid_t>(p.processId()), c.signal);
    // Where the signal is not handled at once (the file helper still runs;
    // the signal comes after the verdict), the checkpoint lets the run go
    // on.
    const bool afterVerdict = point == QLatin1String("verdict");
    if (point == QLatin1String("moved-aside") || afterVerdict) {
        ASSERT_EQ(::write(pipeFd, "go\n", 3), 3);
    }
    ASSERT_TRUE(p.waitForFinished(kSafetyNetMs));
    if (c.signal == SIGTERM) {
        // After the verdict the installation is complete: nothing to stop.
        EXPECT_EQ(p.exitCode(), afterVerdict ? 0 : 143);
        EXPECT_EQ(b.status(), afterVerdict ? QStringLiteral("DONE") : QStringLiteral("ERROR|The installation was stopped."));
        for (qint64 pid : left)
            EXPECT_TRUE(processEnded(pid)) << pid;
    }

    // What the interrupted run left: never neither installation.
    const State st = state();
    EXPECT_EQ(st.status == QStringLiteral("DONE"), afterVerdict) << st.status.toStdString();
    // Between the two moves of a swap without an exchange only a KILL may
    // leave the old runtime beside its place; a TERM puts it back.
    const bool setAsideByKill = withoutExchange(point) && c.signal == SIGKILL;
    if (setAsideByKill) {
        // Between the two moves of a swap without an exchange: the old
        // runtime waits beside its place, intact, for the next run.
        EXPECT_FALSE(st.runtimeThere);
        const QStringList aside = QDir(b.support()).entryList({QStringLiteral(".wine*.old.*")},
                                                             QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
        ASSERT_EQ(aside.size(), 1);
        EXPECT_EQ(snapshot(b.support() + QLatin1Char('/') + aside[0] + QStringLiteral("/x")), oldRuntime);
    } else {
        ASSERT_TRUE(st.runtimeThere) << "the runtime is gone";
    }
    if (c.scenario.upgrade)
        EXPECT_TRUE(st.marker) << "the upgrade keeps the marker";
    else
        EXPECT_EQ(st.marker, point == QLatin1String("finished") || afterVerdict) << "a marker before the installation is complete";
    EXPECT_EQ(st.installed, st.marker && !setAsideByKill);

    if (c.signal == SIGKILL && children > 0) {
        // Children of the killed run still work in the support folder: a new
        // run does not start beside them and changes nothing.
        for (qint64 pid : left)
            ASSERT_FALSE(processEnded(pid)) << pid;
        const kit::RunResult refused = b.run(QLatin1String(c.scenario.script), env());
        EXPECT_EQ(refused.exitCode, 1);
        EXPECT_EQ(lastLine(refused.out), "ERROR|Another installation is already running.");
        QMap<QString, QByteArray> after = snapshot(runtime);
        after.remove(QStringLiteral(".version"));
        EXPECT_EQ(after, st.runtime);
        EXPECT_EQ(entryExists(marker), st.marker);
        for (qint64 pid : left)
            ::kill(static_cast<pid_t>(pid), SIGKILL);
        ASSERT_TRUE(kit::waitUntil([&] {
            for (qint64 pid : left) {
                if (!processEnded(pid))
                    return false;
            }
            return true;
        }, kSafetyNetMs));
    }
    ASSERT_TRUE(kit::waitUntil([&] { return lockIsFree(b.support()); }, kSafetyNetMs));

    // The next run, left alone, completes the new installation.
    const kit::RunResult r = b.run(QLatin1String(c.scenario.script), env());
    ASSERT_EQ(r.exitCode, 0) << r.out.constData() << r.err.constData();
    EXPECT_EQ(lastLine(r.out), "DONE");
    const State done = state();
    EXPECT_TRUE(done.marker);
    EXPECT_TRUE(done.installed);
    if (c.scenario.arm64) {
        EXPECT_EQ(done.version, identifier);
    }
    for (auto it = newFiles.begin(); it != newFiles.end(); ++it)
        EXPECT_EQ(done.runtime.value(it.key(), "(missing)"), it.value()) << it.key().toStdString();
    EXPECT_FALSE(done.runtime.contains(QStringLiteral("old-file")));
    EXPECT_EQ(b.leftovers(), QStringList());

    // The interrupted run's runtime was one of the two, whole.
    if (!setAsideByKill) {
        const bool isNew = st.runtime == done.runtime && (!c.scenario.arm64 || !st.version || st.version == identifier);
        EXPECT_TRUE(isOld(st) || isNew) << "neither the old runtime intact nor the new one complete";
    }
}

// The checkpoints can only be steered through a file that the tests place;
// the payload the build ships has none (and has the file helper).
TEST(Checkpoints, TheBuiltPayloadHasNoCheckpointFile)
{
    const QString payload = kit::bundleDir() + QStringLiteral("/Contents/Resources/payload");
    ASSERT_TRUE(QFileInfo(payload + QStringLiteral("/lib.sh")).isFile());
    EXPECT_FALSE(entryExists(payload + QStringLiteral("/checkpoints.sh")));
    EXPECT_TRUE(QFileInfo(payload + QStringLiteral("/fileops")).isExecutable());
}

} // namespace
