// The install scripts on a support folder that is not as they left it: the
// installation lock against a holder, against stale locks of every kind and
// between two runs started at once; links planted at the names the scripts
// write, create and delete, with a victim outside the support folder that
// stays untouched; a status that is a folder; no home folder; a disk that
// fills up between the last writes.

#include "tests/payload/PayloadKit.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

using namespace payloadtest;

namespace {

const QString kArm64Bin = QStringLiteral("MTGO.app/Contents/Resources/bin");
const QString kX86Bin = QStringLiteral("Wine Staging.app/Contents/Resources/wine/bin");

bool isLink(const QString& path)
{
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool makeLink(const QString& target, const QString& at)
{
    QDir().mkpath(QFileInfo(at).path());
    return ::symlink(QFile::encodeName(target).constData(), QFile::encodeName(at).constData()) == 0;
}

mode_t currentUmask()
{
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}

// Both install scripts, set up to install from fixture files: the ARM64
// runtime; the x86_64 runtime, AudioPatch.exe and the .NET installer (which
// is copied into the cache).
class Installs {
public:
    Installs()
    {
        const QString arm = b.root() + QStringLiteral("/wine-arm64.tar.gz");
        const QByteArray armBytes = b.makeRuntimeArchive(arm, kArm64Bin,
                                                         {{QStringLiteral("MTGO.app/Contents/Resources/runtime.json"), "{}\n"}});
        b.writeArm64Digest(sha256Hex(armBytes).toLatin1() + '\n');
        const QString x86 = b.root() + QStringLiteral("/wine-x86_64.tar.gz");
        const QByteArray x86Bytes = b.makeRuntimeArchive(x86, kX86Bin);
        const QString dotnet = b.root() + QStringLiteral("/NDP481-fixture.exe");
        kit::writeFile(dotnet, "MZ fixture offline installer");
        QMap<QString, QString> sources = pinned(QStringLiteral("WINE_X86_64"), x86, x86Bytes);
        sources.insert(b.audioPatch("MZ fixture audio patch"));
        sources.insert(pinned(QStringLiteral("DOTNET"), dotnet, "MZ fixture offline installer"));
        sources.insert(QStringLiteral("WINE_ARM64_SOURCE"), arm);
        b.writeSources(sources);
        ok = !armBytes.isEmpty() && !x86Bytes.isEmpty() && b.ok();
    }

    kit::RunResult run(const QString& script) const { return b.run(script, b.installEnv()); }

    PayloadBundle b;
    bool ok = false;
};

// The process holds an exclusive lock on the file as long as it lives.
struct HeldLock {
    explicit HeldLock(const QString& path)
    {
        QDir().mkpath(QFileInfo(path).path());
        fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
        locked = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    }
    ~HeldLock()
    {
        if (fd >= 0)
            ::close(fd);
    }
    int fd = -1;
    bool locked = false;
};

TEST(InstallLock, AHeldLockRefusesASecondInstallationAndStays)
{
    Installs in;
    ASSERT_TRUE(in.ok);
    const QString lock = in.b.support() + QStringLiteral("/.install.lock");
    {
        HeldLock held(lock);
        ASSERT_TRUE(held.locked);
        const kit::RunResult r = in.run(QStringLiteral("install-arm64.sh"));
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(lastLine(r.out), "ERROR|Another installation is already running.");
        EXPECT_EQ(in.b.status(), QStringLiteral("ERROR|Another installation is already running."));
        EXPECT_TRUE(QFileInfo(lock).isFile()) << "the other installation's lock was removed";
        EXPECT_FALSE(entryExists(in.b.support() + QStringLiteral("/wine-arm64")));
        EXPECT_EQ(in.b.leftovers(), QStringList());
    }
    // Released by the holder's end, whatever way it ends.
    const kit::RunResult r = in.run(QStringLiteral("install-arm64.sh"));
    ASSERT_EQ(r.exitCode, 0) << r.out.constData();
    EXPECT_EQ(in.b.status(), QStringLiteral("DONE"));
}

// Whatever an ended run, an earlier version or anyone else left at the lock's
// name: the installation goes ahead, and nothing outside is touched.
TEST(InstallLock, StaleLocksOfEveryKindAreTakenOver)
{
    struct Case {
        const char* name;
        std::function<bool(const QString& lock, const QString& victim)> plant;
    };
    const Case cases[] = {
        {"a plain file", [](const QString& lock, const QString&) { return kit::writeFile(lock, "12345\n"); }},
        // The earlier scheme: a folder holding the pid of its script.
        {"a folder with the pid of an ended process",
         [](const QString& lock, const QString&) { return kit::writeFile(lock + QStringLiteral("/pid"), "2147483646\n"); }},
        {"a folder with the pid of an unrelated live process",
         [](const QString& lock, const QString&) {
             return kit::writeFile(lock + QStringLiteral("/pid"), QByteArray::number(static_cast<qint64>(::getpid())) + '\n');
         }},
        {"a link to a file outside", [](const QString& lock, const QString& victim) { return makeLink(victim + QStringLiteral("/file"), lock); }},
        {"a link to a folder outside", [](const QString& lock, const QString& victim) { return makeLink(victim, lock); }},
        {"a dangling link",
         [](const QString& lock, const QString& victim) { return makeLink(victim + QStringLiteral("/new-file"), lock); }},
        {"a pipe",
         [](const QString& lock, const QString&) {
             QDir().mkpath(QFileInfo(lock).path());
             return ::mkfifo(QFile::encodeName(lock).constData(), 0600) == 0;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Installs in;
        ASSERT_TRUE(in.ok);
        const QString victim = in.b.root() + QStringLiteral("/victim");
        kit::writeFile(victim + QStringLiteral("/file"), "precious");
        const QMap<QString, QByteArray> before = snapshot(victim);
        const QString lock = in.b.support() + QStringLiteral("/.install.lock");
        ASSERT_TRUE(c.plant(lock, victim));

        const kit::RunResult r = in.run(QStringLiteral("install-arm64.sh"));
        ASSERT_EQ(r.exitCode, 0) << r.out.constData() << r.err.constData();
        EXPECT_EQ(in.b.status(), QStringLiteral("DONE"));
        EXPECT_TRUE(QFileInfo(lock).isFile() && !isLink(lock));
        EXPECT_EQ(snapshot(victim), before);
        EXPECT_EQ(in.b.leftovers(), QStringList());
    }
}

// Two installations started at once over a stale lock: one gets it, the
// other says so. The winner waits at its first checkpoint after the lock
// until the test lets it go, so the two always overlap.
TEST(InstallLock, TwoInstallationsAtOnceOverAStaleLock)
{
    Installs in;
    ASSERT_TRUE(in.ok);
    ASSERT_TRUE(in.b.useCheckpoints());
    const QString lock = in.b.support() + QStringLiteral("/.install.lock");
    const QString record = in.b.root() + QStringLiteral("/checkpoints");
    const QString pipe = in.b.root() + QStringLiteral("/pipe");
    ASSERT_EQ(::mkfifo(QFile::encodeName(pipe).constData(), 0600), 0);
    QProcessEnvironment env = in.b.installEnv();
    env.insert(QStringLiteral("CHECKPOINT_RECORD"), record);
    env.insert(QStringLiteral("CHECKPOINT_STOP"), QStringLiteral("locked"));
    env.insert(QStringLiteral("CHECKPOINT_PIPE"), pipe);
    const QString script = in.b.payload() + QStringLiteral("/install-arm64.sh");
    const QString victim = in.b.root() + QStringLiteral("/victim");
    kit::writeFile(victim, "precious");

    constexpr int kRounds = 45;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        QFile::remove(record);
        // An ended run's lock of the earlier scheme or of this one, or a
        // link (which both runs put away, taking turns).
        QDir(lock).removeRecursively();
        QFile::remove(lock);
        if (round % 3 == 0)
            kit::writeFile(lock + QStringLiteral("/pid"), "2147483646\n");
        else if (round % 3 == 1)
            kit::writeFile(lock, "");
        else
            ASSERT_TRUE(makeLink(victim, lock));

        QProcess first, second;
        startScript(first, script, env);
        startScript(second, script, env);
        ASSERT_TRUE(first.waitForStarted() && second.waitForStarted());
        auto passed = [&] { return kit::readFile(record).count("locked "); };
        auto ended = [](const QProcess& p) { return processEnded(p.processId()); };
        ASSERT_TRUE(kit::waitUntil([&] { return passed() >= 2 || ended(first) || ended(second); }, kSafetyNetMs));
        ASSERT_TRUE(kit::waitUntil([&] { return passed() >= 1; }, kSafetyNetMs));
        ASSERT_EQ(passed(), 1) << "two installations got past the lock";
        QProcess& loser = ended(first) ? first : second;
        QProcess& winner = &loser == &first ? second : first;
        ASSERT_TRUE(loser.waitForFinished(kSafetyNetMs));
        EXPECT_EQ(loser.exitCode(), 1);
        EXPECT_EQ(lastLine(loser.readAllStandardOutput()), "ERROR|Another installation is already running.");

        EXPECT_TRUE(QFileInfo(lock).isFile());
        // The winner is stopped where it waits, as the launcher stops it;
        // in the last round it goes on to the end.
        if (round + 1 < kRounds) {
            ::kill(static_cast<pid_t>(winner.processId()), SIGTERM);
            ASSERT_TRUE(winner.waitForFinished(kSafetyNetMs));
            EXPECT_EQ(winner.exitCode(), 143);
            continue;
        }
        kit::writeFile(pipe, "go\n");
        ASSERT_TRUE(winner.waitForFinished(kSafetyNetMs));
        const QByteArray out = winner.readAllStandardOutput();
        ASSERT_EQ(winner.exitCode(), 0) << out.constData();
        EXPECT_EQ(lastLine(out), "DONE");
    }
    EXPECT_TRUE(installedFor(in.b.support(), QStringLiteral("arm64")));
    EXPECT_EQ(in.b.leftovers(), QStringList());
    EXPECT_EQ(kit::readFile(victim), "precious");
}

// Links planted at the names the scripts write into, create or delete (and
// at the names of the temporary entries that a run sweeps): each is removed
// or replaced, never followed; the victim outside the support folder stays
// as it was.
struct PlantedLink {
    const char* script;
    const char* name;   // in the support folder
    const char* target; // in the victim folder
};

void PrintTo(const PlantedLink& c, std::ostream* os)
{
    *os << c.script << ": " << c.name << " -> victim/" << c.target;
}

class PlantedLinks : public ::testing::TestWithParam<PlantedLink> {};

INSTANTIATE_TEST_SUITE_P(Names, PlantedLinks, ::testing::Values(
    PlantedLink{"install.sh", "cache", "dir"},
    PlantedLink{"install-arm64.sh", "cache", "dir"},
    PlantedLink{"install.sh", "cache/downloads", "dir/downloads"},
    PlantedLink{"install-arm64.sh", "cache/downloads", "dir/downloads"},
    PlantedLink{"install.sh", "cache/NDP481.exe", "file"},
    PlantedLink{"install.sh", "bin", "dir"},
    PlantedLink{"install.sh", "bin/AudioPatch.exe", "file"},
    PlantedLink{"install-arm64.sh", "status", "file"},
    PlantedLink{"install-arm64.sh", "status", "dir"},
    PlantedLink{"install.sh", "bin/AudioPatch.exe", "dir"},
    PlantedLink{"install-arm64.sh", ".install.lock", "file"},
    PlantedLink{"install-arm64.sh", "wine-arm64", "dir"},
    PlantedLink{"install.sh", "wine", "dir"},
    PlantedLink{"install-arm64.sh", "prefix-arm64/.mtgo-arm64-ready", "file"},
    PlantedLink{"install.sh", "prefix/.mtgo-dotnet48", "file"},
    // What a killed run may leave, swept by the next one.
    PlantedLink{"install-arm64.sh", ".wine-arm64.new.AbCdEf", "dir"},
    PlantedLink{"install-arm64.sh", ".wine-arm64.old.AbCdEf", "dir"},
    // A runtime moved aside is put back only from a real folder, never
    // through a link (which would fetch the victim's "x" to be replaced).
    PlantedLink{"install-arm64.sh", ".wine-arm64.old.4242", "dir"},
    PlantedLink{"install.sh", ".wine.old.4242", "dir"},
    PlantedLink{"install-arm64.sh", ".wine-arm64.old.4242/x", "dir"},
    // The log and its folder.
    PlantedLink{"install-arm64.sh", "logs", "dir"},
    PlantedLink{"install.sh", "logs/install.log", "file"},
    PlantedLink{"install-arm64.sh", "logs/install.log", "dir/keep"},
    PlantedLink{"install-arm64.sh", ".status.AbCdEf", "file"},
    PlantedLink{"install-arm64.sh", "cache/downloads/wine.part.AbCdEf", "dir"},
    PlantedLink{"install.sh", "bin/.AudioPatch.exe.tmp.AbCdEf", "dir"}),
    [](const ::testing::TestParamInfo<PlantedLink>& info) {
        return testName(std::string(info.param.script) + "_" + info.param.name + "_to_" + info.param.target);
    });

TEST_P(PlantedLinks, AreReplacedNeverFollowed)
{
    const PlantedLink& c = GetParam();
    Installs in;
    ASSERT_TRUE(in.ok);
    const QString victim = in.b.root() + QStringLiteral("/victim");
    kit::writeFile(victim + QStringLiteral("/file"), "precious");
    kit::writeFile(victim + QStringLiteral("/dir/keep"), "keep");
    kit::writeFile(victim + QStringLiteral("/dir/AudioPatch.exe"), "victim's own");
    kit::writeFile(victim + QStringLiteral("/dir/downloads/keep"), "keep");
    kit::writeFile(victim + QStringLiteral("/dir/MTGO.app/Contents/Resources/bin/wine"), "victim's wine", true);
    kit::writeFile(victim + QStringLiteral("/dir/x/keep"), "keep");
    const QMap<QString, QByteArray> before = snapshot(victim);
    const QString planted = in.b.support() + QLatin1Char('/') + QLatin1String(c.name);
    ASSERT_TRUE(makeLink(victim + QLatin1Char('/') + QLatin1String(c.target), planted));

    const kit::RunResult r = in.run(QLatin1String(c.script));
    ASSERT_EQ(r.exitCode, 0) << r.out.constData() << r.err.constData();
    EXPECT_EQ(in.b.status(), QStringLiteral("DONE"));
    EXPECT_EQ(snapshot(victim), before);
    EXPECT_FALSE(isLink(planted));
    if (QByteArray(c.name).startsWith("logs")) {
        EXPECT_TRUE(kit::readFile(in.b.support() + QStringLiteral("/logs/install.log"))
                        .contains(QFile::encodeName(planted) + " was not a plain entry of the logs and was replaced"));
    }
    EXPECT_TRUE(installedFor(in.b.support(), QLatin1String(c.script) == QLatin1String("install.sh")
                                                  ? QStringLiteral("rosetta") : QStringLiteral("arm64")));
    EXPECT_EQ(in.b.leftovers(), QStringList());
}

// A log with a second name (a hard link, which no test for a symbolic link
// sees) is replaced like a link: what the other name holds is never
// appended to.
TEST(SupportFolder, AHardLinkedLogIsReplacedNeverAppendedTo)
{
    for (const char* script : {"install.sh", "install-arm64.sh"}) {
        SCOPED_TRACE(script);
        Installs in;
        ASSERT_TRUE(in.ok);
        const QString victim = in.b.support() + QStringLiteral("/victim");
        kit::writeFile(victim, "precious");
        const QString log = in.b.support() + QStringLiteral("/logs/install.log");
        QDir().mkpath(in.b.support() + QStringLiteral("/logs"));
        ASSERT_EQ(::link(QFile::encodeName(victim).constData(), QFile::encodeName(log).constData()), 0);

        const kit::RunResult r = in.run(QLatin1String(script));
        ASSERT_EQ(r.exitCode, 0) << r.out.constData() << r.err.constData();
        EXPECT_EQ(kit::readFile(victim), "precious");
        struct stat st {};
        ASSERT_EQ(::lstat(QFile::encodeName(log).constData(), &st), 0);
        EXPECT_EQ(st.st_nlink, 1u);
        EXPECT_TRUE(kit::readFile(log).contains(QFile::encodeName(log) + " was not a plain entry of the logs and was replaced"));
    }
}

// A run stopped in the moment after its partial download's file is made
// and before anything else happens leaves no partial file behind.
TEST(SupportFolder, AStopRightAfterThePartialFileIsMadeLeavesNone)
{
    Installs in;
    ASSERT_TRUE(in.ok);
    ASSERT_TRUE(in.b.useCheckpoints());
    QProcessEnvironment env = in.b.installEnv();
    const QString record = in.b.root() + QStringLiteral("/checkpoints");
    const QString pipe = in.b.root() + QStringLiteral("/checkpoint.pipe");
    ASSERT_EQ(::mkfifo(QFile::encodeName(pipe).constData(), 0600), 0);
    const int pipeFd = ::open(QFile::encodeName(pipe).constData(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(pipeFd, 0);
    env.insert(QStringLiteral("CHECKPOINT_RECORD"), record);
    env.insert(QStringLiteral("CHECKPOINT_STOP"), QStringLiteral("part-made"));
    env.insert(QStringLiteral("CHECKPOINT_PIPE"), pipe);

    QProcess p;
    startScript(p, in.b.payload() + QStringLiteral("/install.sh"), env);
    ASSERT_TRUE(p.waitForStarted());
    ASSERT_TRUE(kit::waitUntil([&] { return kit::readFile(record).contains("part-made "); }, kSafetyNetMs))
        << p.readAllStandardOutput().constData();
    const QString cache = in.b.support() + QStringLiteral("/cache");
    const auto parts = [&] {
        return QDir(cache).entryList({QStringLiteral("*.part.*")}, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    };
    EXPECT_EQ(parts().size(), 1) << "the partial file is made before the stop";
    ::kill(static_cast<pid_t>(p.processId()), SIGTERM);
    ASSERT_TRUE(p.waitForFinished(kSafetyNetMs));
    ::close(pipeFd);
    EXPECT_EQ(p.exitCode(), 143);
    EXPECT_EQ(parts(), QStringList());
}

// The scripts' temporary folders: one that nobody holds belongs to an
// ended run and goes at the next run of any payload script, whatever moment
// that run was ended at; one in use, and a link with such a name (and what
// it leads to), stay.
TEST(TemporaryFolders, OnesOfEndedRunsGoOnesInUseStay)
{
    Installs in;
    ASSERT_TRUE(in.ok);
    const QString tmp = in.b.tmp();
    const QString victim = in.b.root() + QStringLiteral("/victim");
    kit::writeFile(victim + QStringLiteral("/file"), "precious");
    // Ended: right after the folder was made; before its lock was taken;
    // with its lock taken (the earlier scheme's file, or none); with work
    // files.
    const QStringList ended{QStringLiteral("corvelle-install.AAAAAA"), QStringLiteral("corvelle-repair.BBBBBB"),
                            QStringLiteral("corvelle-upgrade.CCCCCC"), QStringLiteral("corvelle-configure.DDDDDD")};
    QDir().mkpath(tmp + QLatin1Char('/') + ended[0]);
    kit::writeFile(tmp + QLatin1Char('/') + ended[1] + QStringLiteral("/.lock"), "");
    kit::writeFile(tmp + QLatin1Char('/') + ended[2] + QStringLiteral("/lock"), "");
    kit::writeFile(tmp + QLatin1Char('/') + ended[3] + QStringLiteral("/err"), "x");
    // In use: a folder its run holds, and one of the earlier scheme whose
    // lock file is held; a link.
    const QString held = tmp + QStringLiteral("/corvelle-install.EEEEEE");
    QDir().mkpath(held);
    const int heldFd = ::open(QFile::encodeName(held).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(heldFd, 0);
    ASSERT_EQ(::flock(heldFd, LOCK_EX | LOCK_NB), 0);
    HeldLock earlier(tmp + QStringLiteral("/corvelle-configure.FFFFFF/lock"));
    ASSERT_TRUE(earlier.locked);
    ASSERT_TRUE(makeLink(victim, tmp + QStringLiteral("/corvelle-repair.GGGGGG")));

    const kit::RunResult r = in.run(QStringLiteral("install-arm64.sh"));
    ::close(heldFd);
    ASSERT_EQ(r.exitCode, 0) << r.out.constData() << r.err.constData();
    EXPECT_EQ(QDir(tmp).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot | QDir::System),
              (QStringList{QStringLiteral("corvelle-configure.FFFFFF"), QStringLiteral("corvelle-install.EEEEEE"),
                           QStringLiteral("corvelle-repair.GGGGGG")}));
    EXPECT_TRUE(isLink(tmp + QStringLiteral("/corvelle-repair.GGGGGG")));
    EXPECT_EQ(kit::readFile(victim + QStringLiteral("/file")), "precious");
    const QByteArray log = kit::readFile(in.b.support() + QStringLiteral("/logs/install.log"));
    for (const QString& name : ended)
        EXPECT_TRUE(log.contains("removed " + QFile::encodeName(tmp) + '/' + name.toUtf8() + ", left by an ended run")) << name.toStdString();
}

TEST(SupportFolder, AStatusThatIsAFolderIsReplacedByTheStatusLine)
{
    Installs in;
    ASSERT_TRUE(in.ok);
    kit::writeFile(in.b.support() + QStringLiteral("/status/inside"), "x");
    const kit::RunResult r = in.run(QStringLiteral("install-arm64.sh"));
    ASSERT_EQ(r.exitCode, 0) << r.out.constData();
    EXPECT_TRUE(QFileInfo(in.b.support() + QStringLiteral("/status")).isFile());
    EXPECT_EQ(in.b.status(), QStringLiteral("DONE"));
    EXPECT_EQ(in.b.leftovers(), QStringList());
}

// Without MTGO_SUPPORT the support folder follows from HOME; without a usable
// HOME there is none, and the scripts refuse instead of installing below "/".
TEST(SupportFolder, NoHomeFolderAndNoSupportFolderIsRefused)
{
    Installs in;
    ASSERT_TRUE(in.ok);
    const bool rootHadOne = entryExists(QStringLiteral("/.local/share/Velmora"));
    for (const char* home : {static_cast<const char*>(nullptr), "", "relative/home"}) {
        SCOPED_TRACE(home ? home : "(unset)");
        QProcessEnvironment env = in.b.baseEnv();
        env.remove(QStringLiteral("XDG_DATA_HOME"));
        env.insert(QStringLiteral("MTGO_NO_LAUNCH"), QStringLiteral("1"));
        if (home)
            env.insert(QStringLiteral("HOME"), QLatin1String(home));
        else
            env.remove(QStringLiteral("HOME"));
        for (const char* script : {"install-arm64.sh", "install.sh", "configure.sh", "repair.sh"}) {
            const kit::RunResult r = in.b.run(QLatin1String(script), env);
            EXPECT_EQ(r.exitCode, 1) << script;
            EXPECT_EQ(lastLine(r.out), "ERROR|No support folder: MTGO_SUPPORT is not set and HOME is not an absolute path.")
                << script;
        }
    }
    if (!rootHadOne) {
        EXPECT_FALSE(entryExists(QStringLiteral("/.local/share/Velmora")));
        // Should it have been made after all, it does not stay.
        QDir(QStringLiteral("/.local/share/Velmora")).removeRecursively();
    }
    EXPECT_FALSE(entryExists(in.b.root() + QStringLiteral("/relative")));
    EXPECT_TRUE(QDir(in.b.tmp()).isEmpty());
}

// The runtime folder and the installed files get the modes of anything else
// made under the same umask, not mktemp's private ones.
TEST(SupportFolder, InstalledEntriesHaveOrdinaryModes)
{
    Installs in;
    ASSERT_TRUE(in.ok);
    const mode_t mask = currentUmask();
    auto modeOf = [](const QString& path) {
        struct stat st {};
        ::lstat(QFile::encodeName(path).constData(), &st);
        return st.st_mode & 07777;
    };
    ASSERT_EQ(in.run(QStringLiteral("install-arm64.sh")).exitCode, 0);
    ASSERT_EQ(in.run(QStringLiteral("install.sh")).exitCode, 0);
    const QString s = in.b.support();
    EXPECT_EQ(modeOf(s + QStringLiteral("/wine-arm64")), 0777 & ~mask);
    EXPECT_EQ(modeOf(s + QStringLiteral("/wine")), 0777 & ~mask);
    for (const char* file : {"/wine-arm64/.version", "/prefix-arm64/.mtgo-arm64-ready", "/bin/AudioPatch.exe", "/prefix/.mtgo-dotnet48"})
        EXPECT_EQ(modeOf(s + QLatin1String(file)), 0666 & ~mask) << file;
}

// A small file system for the support folder, filled up at a checkpoint: the
// last writes fail with a clear message and never leave a marker.
class FullDisk : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(in.ok);
        ASSERT_TRUE(in.b.useCheckpoints());
        small = in.b.root() + QStringLiteral("/small");
        QDir().mkpath(small);
        if (::geteuid() != 0 || ::mount("tmpfs", QFile::encodeName(small).constData(), "tmpfs", 0, "size=4m") != 0)
            GTEST_SKIP() << "mounting a small tmpfs is not permitted here";
        mounted = true;
        support = small + QStringLiteral("/support");
    }
    void TearDown() override
    {
        if (mounted)
            ::umount2(QFile::encodeName(small).constData(), MNT_DETACH);
    }

    kit::RunResult runFilledAt(const char* point)
    {
        QProcessEnvironment env = in.b.installEnv();
        env.insert(QStringLiteral("MTGO_SUPPORT"), support);
        env.insert(QStringLiteral("CHECKPOINT_RECORD"), in.b.root() + QStringLiteral("/checkpoints"));
        env.insert(QStringLiteral("CHECKPOINT_FILL"), QLatin1String(point));
        env.insert(QStringLiteral("CHECKPOINT_FILL_DIR"), support);
        return in.b.run(QStringLiteral("install-arm64.sh"), env);
    }

    Installs in;
    QString small, support;
    bool mounted = false;
};

// Full before ".version": the run fails with a clear message and leaves no
// marker. Full after it: the marker, an empty file, needs no room, and the
// installation completes.
TEST_F(FullDisk, TheLastWritesNeverLeaveAMarkerWithoutAVersion)
{
    struct Case {
        const char* point;
        bool completes;
    };
    for (const Case& c : {Case{"version", false}, Case{"marker", true}}) {
        SCOPED_TRACE(c.point);
        const kit::RunResult r = runFilledAt(c.point);
        const QString status = QString::fromUtf8(kit::readFile(support + QStringLiteral("/status"))).trimmed();
        EXPECT_EQ(lastLine(r.out), status.toUtf8());
        if (c.completes) {
            EXPECT_EQ(r.exitCode, 0);
            EXPECT_EQ(status, QStringLiteral("DONE"));
        } else {
            EXPECT_EQ(r.exitCode, 1);
            EXPECT_TRUE(status.startsWith(QStringLiteral("ERROR|There is not enough free disk space")) &&
                        status.endsWith(QLatin1String("Writing the runtime version failed.")))
                << status.toStdString();
        }
        EXPECT_EQ(entryExists(support + QStringLiteral("/prefix-arm64/.mtgo-arm64-ready")), c.completes);
        EXPECT_EQ(entryExists(support + QStringLiteral("/wine-arm64/.version")), c.completes);
        EXPECT_EQ(installedFor(support, QStringLiteral("arm64")), c.completes);

        // Room again: the next run completes.
        QFile::remove(support + QStringLiteral("/filler"));
        QProcessEnvironment env = in.b.installEnv();
        env.insert(QStringLiteral("MTGO_SUPPORT"), support);
        const kit::RunResult again = in.b.run(QStringLiteral("install-arm64.sh"), env);
        ASSERT_EQ(again.exitCode, 0) << again.out.constData();
        EXPECT_TRUE(installedFor(support, QStringLiteral("arm64")));
    }
}

} // namespace
