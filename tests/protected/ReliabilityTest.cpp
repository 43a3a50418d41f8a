// Fault injection for the session copy. Each case runs as a script in a PID
// and mount namespace of its own (so the launcher sees only its own
// processes, and file systems made for the case vanish with it):
// - the process making or ending the copy is killed (SIGKILL) at each step,
//   held there by its test pause point, and the real launcher is started
//   again: its start-up must leave one game folder with the newest data and
//   nothing else changed;
// - full file systems (a small tmpfs) while copying and carrying back, a
//   read-only file system and a read-only data folder;
// - a hostile session copy put away by the real launcher;
// - a real reflink file system: a loop-mounted XFS image.
// Mounting needs root; those cases are skipped where it is not allowed.

#include "tests/protected/TreeKit.h"

#include "tests/kit/BundleCopy.h"
#include "tests/kit/Kit.h"
#include "tests/kit/PidNamespace.h"
#include "tests/kit/Printers.h"
#include "tests/kit/ToolStandIns.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QString login()
{
    const passwd* pw = ::getpwuid(::getuid());
    return pw ? QString::fromLocal8Bit(pw->pw_name) : qEnvironmentVariable("USER");
}

QString data(const QString& game)
{
    return game + QLatin1Char('/') + treekit::dataArea(login()) + QStringLiteral("/a1/b2/mtgo..tion_0000/Data");
}

// The launcher's restart, in the script: start it, wait until its normal
// start has set the phase and the sweep has taken every discarded copy,
// then end it.
const char kRestart[] = R"sh(
"$EXE" & app=$!
until [ "$(cat "$SUPPORT/game-phase" 2>/dev/null)" = needsInstall ]; do sleep 0.02; done
until ! ls "$SUPPORT" | grep -qE -- '-(discard|copying)-[0-9]+$'; do sleep 0.02; done
kill -TERM $app; wait $app; echo "launcher exit $?"
)sh";

// Runs a command held at a pause point and kills it there: $POINT, the
// command in "$@".
const char kKillAt[] = R"sh(
killAt() {
  rm -f "$PAUSE/reached" "$PAUSE/go"; mkfifo "$PAUSE/reached" "$PAUSE/go"
  CORVELLE_TEST_PAUSE="$1:$PAUSE" "${@:2}" & held=$!
  read -r point < "$PAUSE/reached"
  kill -9 $held; wait $held 2>/dev/null; echo "killed at $point"
}
)sh";

class Reliability : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(bundle.ok());
        if (!kit::pidNamespaceAvailable())
            GTEST_SKIP() << "no PID namespaces here (unshare -fp --mount-proc)";
        decoy = at(QStringLiteral("decoy"));
        kit::writeFile(decoy + QStringLiteral("/keep.txt"), "keep");
        QDir().mkpath(at(QStringLiteral("pause")));
        env = kit::launcherEnv(dir.path(), tools.path());
        env.insert(QStringLiteral("EXE"), bundle.executable());
        env.insert(QStringLiteral("DRIVER"), QStringLiteral(SESSIONCOPY_DRIVER));
        env.insert(QStringLiteral("SUPPORT"), support());
        env.insert(QStringLiteral("PAUSE"), at(QStringLiteral("pause")));
        env.insert(QStringLiteral("T"), dir.path());
    }

    void TearDown() override
    {
        // The hostile copies kept beside the prefix hold names that are not
        // UTF-8 and folders deeper than a path, which QTemporaryDir cannot
        // remove: rm walks them folder by folder, once the sandbox sessions'
        // keepers have ended.
        EXPECT_TRUE(kit::waitForSandboxSessions(env.value(QStringLiteral("XDG_RUNTIME_DIR"))));
        kit::run(QStringLiteral("rm"), {QStringLiteral("-rf"), QStringLiteral("--"), dir.path()},
                 QProcessEnvironment::systemEnvironment(), 240000);
    }

    QString at(const QString& rel) const { return dir.path() + QLatin1Char('/') + rel; }
    QString support() const { return at(QStringLiteral("support")); }
    QString prefix() const { return support() + QStringLiteral("/prefix"); }

    // Generous: the copies and the file systems made here are slow on a
    // loaded machine.
    kit::RunResult script(const QString& text, int timeoutMs = 240000)
    {
        return kit::runInPidNamespace(QStringLiteral("set -u\n") + QLatin1String(kKillAt) + text, env, timeoutMs);
    }

    // Mounting a file system is allowed here (root), asked once.
    bool canMount()
    {
        static const bool allowed = [this] {
            QTemporaryDir probe;
            const kit::RunResult r = kit::runInPidNamespace(
                QStringLiteral("mount -t tmpfs -o size=1m tmpfs %1 && echo mounted").arg(kit::shellQuote(probe.path())),
                QProcessEnvironment::systemEnvironment(), 30000);
            return r.out.contains("mounted");
        }();
        return allowed;
    }

    // What is beside the prefix, but the launcher's own files.
    QStringList besidePrefix() const
    {
        return QDir(support()).entryList({QStringLiteral("prefix*")}, QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot);
    }

    QStringList logMessages() const { return kit::launcherLogMessages(support()); }

    // A session in a copy: the settings changed, a new data file, and
    // things that must not come back.
    void playSession(const QString& copy)
    {
        kit::writeFile(data(copy) + QStringLiteral("/AppFiles/ACC/user_settings"), "<settings login='newer'/>");
        kit::writeFile(data(copy) + QStringLiteral("/AppFiles/ACC/new.dat"), QByteArray(300000, 'n'));
        kit::writeFile(data(copy) + QStringLiteral("/AppFiles/ACC/evil.exe"), "MZ");
        kit::writeFile(copy + QStringLiteral("/drive_c/windows/system32/evil.dll"), "MZ");
        kit::writeFile(copy + QStringLiteral("/user.reg"), "changed by the session");
    }

    // The folder as it must be after a session: the real folder with the
    // session's data files (as the session left them).
    QStringList expectedAfter(const QString& real, const QString& copy)
    {
        const QString expected = at(QStringLiteral("expected"));
        kit::run(QStringLiteral("cp"), {QStringLiteral("-a"), real, expected}, env, 240000);
        for (const char* file : {"user_settings", "new.dat"}) {
            const QString rel = QStringLiteral("/AppFiles/ACC/") + QLatin1String(file);
            QFile::remove(data(expected) + rel);
            kit::run(QStringLiteral("cp"), {QStringLiteral("-a"), data(copy) + rel, data(expected) + rel}, env, 240000);
        }
        const QStringList out = treekit::manifest(expected, false);
        QDir(expected).removeRecursively();
        return out;
    }

    QTemporaryDir dir;
    kit::BundleCopy bundle;
    kit::ToolStandIns tools;
    QProcessEnvironment env;
    QString decoy;
};

} // namespace

// ---- the launcher killed at each step ------------------------------------

TEST_F(Reliability, KilledWhileMakingTheCopy)
{
    for (const char* point : {"moved-aside", "cloning"}) {
        SCOPED_TRACE(point);
        QDir(support()).removeRecursively();
        ASSERT_TRUE(treekit::makeGameFolder(prefix(), login(), decoy));
        // Enough files that "cloning" is reached with more still to come.
        for (int i = 0; i < 50; ++i)
            kit::writeFile(prefix() + QStringLiteral("/drive_c/windows/file%1.dll").arg(i), QByteArray(1000, char('a' + i % 26)));
        const QStringList before = treekit::manifest(prefix());
        const kit::RunResult r = script(QStringLiteral("killAt %1 \"$DRIVER\" enter\n").arg(QLatin1String(point)) +
                                        QStringLiteral("ls \"$SUPPORT\" | grep prefix\n") + QLatin1String(kRestart));
        ASSERT_FALSE(r.timedOut) << r.out.toStdString() << r.err.toStdString();
        EXPECT_TRUE(r.out.contains(QByteArray("killed at ") + point)) << r.out.toStdString();
        // At the kill the real folder was aside (and, cloning, a half copy
        // stood beside it); the restart put it back.
        EXPECT_TRUE(r.out.contains("prefix-home")) << r.out.toStdString();
        if (QByteArray(point) == "cloning") {
            EXPECT_TRUE(r.out.contains("prefix-copying-")) << r.out.toStdString();
        }
        EXPECT_TRUE(r.out.contains("launcher exit 0")) << r.out.toStdString() << r.err.toStdString();
        EXPECT_EQ(besidePrefix(), QStringList{QStringLiteral("prefix")});
        EXPECT_EQ(treekit::manifest(prefix()), before);
    }
}

TEST_F(Reliability, KilledWhilePuttingTheCopyAway)
{
    for (const char* point : {"carried-back", "discard-renamed"}) {
        SCOPED_TRACE(point);
        QDir(support()).removeRecursively();
        ASSERT_TRUE(treekit::makeGameFolder(prefix(), login(), decoy));
        const QString real = at(QStringLiteral("real"));
        QDir(real).removeRecursively();
        kit::run(QStringLiteral("cp"), {QStringLiteral("-a"), prefix(), real}, env, 240000);
        const kit::RunResult entered = kit::run(QStringLiteral(SESSIONCOPY_DRIVER), {QStringLiteral("enter")}, env);
        ASSERT_EQ(entered.out, "entered\n") << entered.err.toStdString();
        playSession(prefix());
        const QStringList expected = expectedAfter(real, prefix());

        // The launcher's start-up ends the copy left in place; it is killed
        // at the step, and started again.
        const kit::RunResult r = script(QStringLiteral("killAt %1 \"$EXE\"\n").arg(QLatin1String(point)) +
                                        QStringLiteral("ls \"$SUPPORT\" | grep prefix\n") + QLatin1String(kRestart));
        ASSERT_FALSE(r.timedOut) << r.out.toStdString() << r.err.toStdString();
        EXPECT_TRUE(r.out.contains(QByteArray("killed at ") + point)) << r.out.toStdString();
        if (QByteArray(point) == "discard-renamed") {
            EXPECT_TRUE(r.out.contains("prefix-discard-")) << r.out.toStdString();
        }
        EXPECT_TRUE(r.out.contains("launcher exit 0")) << r.out.toStdString() << r.err.toStdString();
        EXPECT_EQ(besidePrefix(), QStringList{QStringLiteral("prefix")});
        EXPECT_EQ(treekit::manifest(prefix(), false), expected);
        EXPECT_EQ(kit::readFile(decoy + QStringLiteral("/keep.txt")), "keep");
    }
}

// ---- a hostile session copy ----------------------------------------------

TEST_F(Reliability, AHostileCopyIsPutAwayByTheLauncherWithoutHarm)
{
    ASSERT_TRUE(treekit::makeGameFolder(prefix(), login(), decoy));
    const QString real = at(QStringLiteral("real"));
    kit::run(QStringLiteral("cp"), {QStringLiteral("-a"), prefix(), real}, env, 240000);
    ASSERT_EQ(kit::run(QStringLiteral(SESSIONCOPY_DRIVER), {QStringLiteral("enter")}, env).out, "entered\n");
    playSession(prefix());
    const QStringList expected = expectedAfter(real, prefix());
    const QString acc = data(prefix()) + QStringLiteral("/AppFiles/ACC");
    kit::writeFile(decoy + QStringLiteral("/secret.xml"), "<secret/>");
    // Links at file and folder places, and a drive link to the decoy.
    QFile::link(decoy + QStringLiteral("/secret.xml"), acc + QStringLiteral("/linked.xml"));
    QFile::link(decoy, acc + QStringLiteral("/LinkedFolder"));
    QFile::remove(prefix() + QStringLiteral("/dosdevices/z:"));
    QFile::link(decoy, prefix() + QStringLiteral("/dosdevices/z:"));
    // FIFOs, names that are not UTF-8 or hold a line feed, signature files,
    // a sparse file just over the limit, and folders deeper than a path.
    ::mkfifo(QFile::encodeName(acc + QStringLiteral("/pipe.dat")).constData(), 0644);
    ::close(::open((QFile::encodeName(acc) + "/bad\xff.xml").constData(), O_CREAT | O_WRONLY, 0644));
    kit::writeFile(acc + QStringLiteral("/line\nfeed.xml"), "x");
    kit::writeFile(acc + QStringLiteral("/history"), QByteArray("\x00\x01\x00\x00\x00\xFF\xFF\xFF\xFF\x01\x00", 11));
    {
        const int fd = ::open(QFile::encodeName(acc + QStringLiteral("/big.dat")).constData(), O_CREAT | O_WRONLY, 0644);
        ASSERT_EQ(::ftruncate(fd, 64LL * 1024 * 1024 + 1), 0);
        ::close(fd);
    }
    ASSERT_TRUE(treekit::makeDeepChain(acc, 40, "deep.exe", "MZ"));

    const kit::RunResult r = script(QLatin1String(kRestart));
    ASSERT_FALSE(r.timedOut) << r.out.toStdString() << r.err.toStdString();
    EXPECT_TRUE(r.out.contains("launcher exit 0")) << r.out.toStdString() << r.err.toStdString();
    // The data file whose name is not UTF-8 could not come back: the copy
    // is kept for it.
    const QStringList kept = besidePrefix().filter(QRegularExpression(QStringLiteral("^prefix-kept-[0-9]+$")));
    ASSERT_EQ(kept.size(), 1) << besidePrefix().join(' ').toStdString();
    EXPECT_EQ(besidePrefix(), (QStringList{QStringLiteral("prefix"), kept.first()}));
    const QByteArray keptBad = QFile::encodeName(data(support() + QLatin1Char('/') + kept.first())) + "/AppFiles/ACC/bad\xff.xml";
    EXPECT_EQ(::access(keptBad.constData(), F_OK), 0);
    // Of the other hostile files only the one with a line feed in its name
    // is a data file; everything else stayed in the copy.
    EXPECT_EQ(kit::readFile(data(prefix()) + QStringLiteral("/AppFiles/ACC/line\nfeed.xml")), "x");
    QFile::remove(data(prefix()) + QStringLiteral("/AppFiles/ACC/line\nfeed.xml"));
    EXPECT_EQ(treekit::manifest(prefix(), false), expected);
    EXPECT_EQ(QDir(decoy).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot),
              (QStringList{QStringLiteral("keep.txt"), QStringLiteral("secret.xml")}));
    EXPECT_EQ(kit::readFile(decoy + QStringLiteral("/secret.xml")), "<secret/>");
    const QStringList log = logMessages();
    EXPECT_TRUE(log.contains(QStringLiteral("protected mode: could not take over "
                                            "a1/b2/mtgo..tion_0000/Data/AppFiles/ACC/bad\\xFF.xml (%1)").arg(EILSEQ)))
        << log.join('\n').toStdString();
    EXPECT_TRUE(log.contains(QStringLiteral("protected mode: session copy closed, 3 data files taken over; 1 could not be, "
                                            "the copy is kept in ") + support() + QLatin1Char('/') + kept.first()))
        << log.join('\n').toStdString();
}

// ---- full and read-only file systems --------------------------------------

namespace {
// Mounts a tmpfs of the size at $FS and puts the template game folder on it
// as $FS/support/prefix; the driver then works there.
const char kOnTmpfs[] = R"sh(
FS="$T/fs"; mkdir -p "$FS"
mount -t tmpfs -o size=%1 tmpfs "$FS"
mkdir -p "$FS/support/logs"; cp -a "$T/template" "$FS/support/prefix"
export MTGO_SUPPORT="$FS/support"
# Fills the file system up to its last MiB (room for the log's lines).
fill() {
  local avail; avail=$(df --output=avail -k "$FS" | tail -1)
  dd if=/dev/zero of="$FS/filler" bs=1K count=$(( avail - 1024 )) status=none
}
)sh";
// Saves what the checks read from the file system before it goes.
const char kSave[] = R"sh(
"$DRIVER" manifest "$FS/support/prefix" > "$T/after.txt"
ls "$FS/support" > "$T/beside.txt"
cp "$FS/support/logs/launcher.log" "$T/launcher.log" 2>/dev/null
)sh";
} // namespace

class FullDisk : public Reliability {
protected:
    void SetUp() override
    {
        Reliability::SetUp();
        if (IsSkipped())
            return;
        if (!canMount())
            GTEST_SKIP() << "mounting is not allowed here (needs root)";
        ASSERT_TRUE(treekit::makeGameFolder(at(QStringLiteral("template")), login(), decoy));
    }
    QStringList saved(const char* name) const
    {
        return QString::fromUtf8(kit::readFile(at(QLatin1String(name)))).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }
    QStringList savedLog() const
    {
        QStringList out;
        for (const QString& line : saved("launcher.log"))
            out << line.mid(26);
        return out;
    }
    QStringList beside() const { return saved("beside.txt").filter(QRegularExpression(QStringLiteral("^prefix"))); }
    // A copy that found no room: the game folder as it was, nothing beside
    // it, and the failure with its error number in the log.
    void expectNoCopyForLackOfRoom(const kit::RunResult& r) const
    {
        ASSERT_FALSE(r.timedOut) << r.err.toStdString();
        EXPECT_TRUE(r.out.contains("not entered")) << r.out.toStdString() << r.err.toStdString();
        EXPECT_EQ(saved("after.txt"), saved("before.txt"));
        EXPECT_EQ(beside(), QStringList{QStringLiteral("prefix")});
        EXPECT_EQ(savedLog().value(savedLog().size() - 1),
                  QStringLiteral("protected mode: could not copy the game's folder (%1); the disk may not be APFS").arg(ENOSPC));
    }
};

TEST_F(FullDisk, NoRoomForACopyChangesNothing)
{
    // 70 MiB of data on 160 MiB: a copy without shared data would leave
    // less than the reserve.
    const kit::RunResult r = script(QLatin1String(kOnTmpfs).arg(QLatin1String("160m")) + QStringLiteral(R"sh(
dd if=/dev/urandom of="$MTGO_SUPPORT/prefix/drive_c/big.bin" bs=1M count=70 status=none
"$DRIVER" manifest "$FS/support/prefix" > "$T/before.txt"
"$DRIVER" enter
)sh") + QLatin1String(kSave));
    expectNoCopyForLackOfRoom(r);
}

TEST_F(FullDisk, TheDiskFillingUpWhileCopyingChangesNothing)
{
    const kit::RunResult r = script(QLatin1String(kOnTmpfs).arg(QLatin1String("200m")) + QStringLiteral(R"sh(
for i in 1 2 3 4; do dd if=/dev/urandom of="$MTGO_SUPPORT/prefix/drive_c/part$i.bin" bs=1M count=8 status=none; done
"$DRIVER" manifest "$FS/support/prefix" > "$T/before.txt"
rm -f "$PAUSE/reached" "$PAUSE/go"; mkfifo "$PAUSE/reached" "$PAUSE/go"
CORVELLE_TEST_PAUSE="cloning:$PAUSE" "$DRIVER" enter > "$T/enter.txt" & held=$!
read -r point < "$PAUSE/reached"
fill
: > "$PAUSE/go"
wait $held
rm -f "$FS/filler"
cat "$T/enter.txt"
)sh") + QLatin1String(kSave));
    expectNoCopyForLackOfRoom(r);
}

TEST_F(FullDisk, DataThatFindsNoRoomStaysInAKeptCopy)
{
    const QString session = data(QStringLiteral("$MTGO_SUPPORT/prefix")) + QStringLiteral("/AppFiles/ACC");
    const kit::RunResult r = script(QLatin1String(kOnTmpfs).arg(QLatin1String("200m")) + QStringLiteral(R"sh(
"$DRIVER" enter
dd if=/dev/urandom of="%1/new.dat" bs=1M count=8 status=none
echo "<settings login='new'/>" > "%1/user_settings"
sha1sum "%1/new.dat" "%1/user_settings" | cut -d' ' -f1 > "$T/written.txt"
fill
"$DRIVER" leave
rm -f "$FS/filler"
kept=$(ls -d "$MTGO_SUPPORT"/prefix-kept-*)
sha1sum "$kept/%2/new.dat" "$kept/%2/user_settings" | cut -d' ' -f1 > "$T/kept.txt"
find "$MTGO_SUPPORT/prefix" -name '*.corvelle-new' > "$T/temporaries.txt"
)sh").arg(session, treekit::dataArea(login()) + QStringLiteral("/a1/b2/mtgo..tion_0000/Data/AppFiles/ACC")) +
                                    QLatin1String(kSave));
    ASSERT_FALSE(r.timedOut) << r.err.toStdString();
    EXPECT_TRUE(r.out.contains("entered\n")) << r.out.toStdString() << r.err.toStdString();
    // Not a byte lost: what the session wrote is in the kept copy.
    ASSERT_EQ(saved("written.txt").size(), 2);
    EXPECT_EQ(saved("kept.txt"), saved("written.txt"));
    EXPECT_TRUE(saved("temporaries.txt").isEmpty());
    const QStringList kept = beside().filter(QStringLiteral("prefix-kept-"));
    ASSERT_EQ(kept.size(), 1) << beside().join(' ').toStdString();
    EXPECT_EQ(beside(), (QStringList{QStringLiteral("prefix"), kept.first()}));
    const QStringList log = savedLog();
    EXPECT_TRUE(log.contains(QStringLiteral("protected mode: could not take over a1/b2/mtgo..tion_0000/Data/AppFiles/ACC/new.dat (%1)").arg(ENOSPC)))
        << log.join('\n').toStdString();
    ASSERT_FALSE(log.isEmpty());
    EXPECT_TRUE(log.last().startsWith(QStringLiteral("protected mode: session copy closed, 1 data files taken over; 1 could not be, the copy is kept in ")) &&
                log.last().endsWith(kept.first()))
        << log.join('\n').toStdString();
}

TEST_F(FullDisk, AReadOnlyFileSystemIsLeftAsItIs)
{
    const kit::RunResult r = script(QLatin1String(kOnTmpfs).arg(QLatin1String("64m")) + QStringLiteral(R"sh(
"$DRIVER" manifest "$FS/support/prefix" > "$T/before.txt"
mount -o remount,ro "$FS"
"$DRIVER" enter
)sh") + QLatin1String(kSave));
    ASSERT_FALSE(r.timedOut) << r.err.toStdString();
    EXPECT_TRUE(r.out.contains("not entered")) << r.out.toStdString() << r.err.toStdString();
    EXPECT_EQ(saved("after.txt"), saved("before.txt"));
    EXPECT_EQ(beside(), QStringList{QStringLiteral("prefix")});
}

TEST_F(FullDisk, AReadOnlyDataFolderKeepsTheCopy)
{
    const QString area = treekit::dataArea(login());
    const kit::RunResult r = script(QLatin1String(kOnTmpfs).arg(QLatin1String("200m")) + QStringLiteral(R"sh(
"$DRIVER" enter >/dev/null
echo "<settings login='new'/>" > "$MTGO_SUPPORT/prefix/%1/a1/b2/mtgo..tion_0000/Data/AppFiles/ACC/user_settings"
mount --bind "$MTGO_SUPPORT/prefix-home/%1" "$MTGO_SUPPORT/prefix-home/%1"
mount -o remount,ro,bind "$MTGO_SUPPORT/prefix-home/%1"
"$DRIVER" leave
cp "$MTGO_SUPPORT"/prefix-kept-*/%1/a1/b2/mtgo..tion_0000/Data/AppFiles/ACC/user_settings "$T/kept-settings"
)sh").arg(area) + QLatin1String(kSave));
    ASSERT_FALSE(r.timedOut) << r.err.toStdString();
    EXPECT_EQ(kit::readFile(at(QStringLiteral("kept-settings"))), "<settings login='new'/>\n") << r.err.toStdString();
    EXPECT_EQ(beside().size(), 2) << beside().join(' ').toStdString();
    EXPECT_TRUE(savedLog().contains(QStringLiteral("protected mode: could not take over a1/b2/mtgo..tion_0000/Data/AppFiles/ACC/user_settings (%1)").arg(EROFS)))
        << savedLog().join('\n').toStdString();
}

// ---- a real reflink file system -------------------------------------------

TEST_F(FullDisk, OnXfsTheCopySharesItsData)
{
    if (QStandardPaths::findExecutable(QStringLiteral("mkfs.xfs"), {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin")}).isEmpty())
        GTEST_SKIP() << "no mkfs.xfs (xfsprogs)";
    const QString acc = treekit::dataArea(login()) + QStringLiteral("/a1/b2/mtgo..tion_0000/Data/AppFiles/ACC");
    const kit::RunResult r = script(QStringLiteral(R"sh(
export PATH="$PATH:/usr/sbin:/sbin"
FS="$T/fs"; mkdir -p "$FS"
truncate -s 512m "$T/xfs.img"
mkfs.xfs -q -m reflink=1 "$T/xfs.img" || { echo "no xfs"; exit 0; }
mount -o loop "$T/xfs.img" "$FS" || { echo "no loop mount"; exit 0; }
mkdir -p "$FS/support/logs"; cp -a "$T/template" "$FS/support/prefix"
export MTGO_SUPPORT="$FS/support"
dd if=/dev/urandom of="$FS/support/prefix/drive_c/big.bin" bs=1M count=100 status=none
sync
used() { df --output=used -k "$FS" | tail -1; }
before=$(used)
"$DRIVER" enter
sync
echo "grew $(( $(used) - before ))"
"$DRIVER" manifest "$FS/support/prefix-home" > "$T/before.txt"
"$DRIVER" manifest "$FS/support/prefix" > "$T/copy.txt"
echo "shared extents $(filefrag -v "$FS/support/prefix/drive_c/big.bin" | grep -c shared)"
echo "<settings login='xfs'/>" > "$FS/support/prefix/%1/user_settings"
"$DRIVER" leave
cat "$FS/support/prefix/%1/user_settings"
ls "$FS/support" > "$T/beside.txt"
cp "$FS/support/logs/launcher.log" "$T/launcher.log"
)sh").arg(acc));
    ASSERT_FALSE(r.timedOut) << r.err.toStdString();
    if (r.out.contains("no xfs") || r.out.contains("no loop mount"))
        GTEST_SKIP() << r.out.toStdString();
    EXPECT_TRUE(r.out.contains("entered\n")) << r.out.toStdString() << r.err.toStdString();
    // 100 MiB of data copied would show; shared data does not.
    const QRegularExpressionMatch grew = QRegularExpression(QStringLiteral("grew (-?\\d+)")).match(QString::fromUtf8(r.out));
    ASSERT_TRUE(grew.hasMatch()) << r.out.toStdString();
    EXPECT_LT(grew.captured(1).toLongLong(), 10 * 1024) << r.out.toStdString();
    EXPECT_EQ(saved("copy.txt"), saved("before.txt"));
    const QRegularExpressionMatch shared = QRegularExpression(QStringLiteral("shared extents (\\d+)")).match(QString::fromUtf8(r.out));
    ASSERT_TRUE(shared.hasMatch()) << r.out.toStdString();
    EXPECT_GE(shared.captured(1).toInt(), 1);
    EXPECT_TRUE(r.out.contains("<settings login='xfs'/>")) << r.out.toStdString();
    EXPECT_EQ(beside(), QStringList{QStringLiteral("prefix")});
    EXPECT_TRUE(savedLog().contains(QStringLiteral("protected mode: session copy closed, 1 data files taken over")))
        << savedLog().join('\n').toStdString();
}
