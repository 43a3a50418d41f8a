/*
 * Tests the file helpers in common against the real file system and real pipes: atomic writing and
 * creating, staged content, complete writes to a descriptor, and removal of paths and trees. The
 * AtomicWrite tests share a fixture that gives each test an empty folder of its own and looks at
 * entries without following links; the other tests set up their own folders or pipes. Many checks
 * list the whole folder or look at a bystander outside it, so that leftovers and damage elsewhere
 * fail a test as well as a wrong result.
 */
#include "common/Files.h"
#include "tests/kit/Kit.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

class AtomicWrite : public ::testing::Test {
protected:
    QString path(const char* name) const { return dir.filePath(QString::fromLatin1(name)); }
    // Hidden files are listed so that a leftover staging file shows up whatever its name, and
    // System brings in dangling links, which QDir otherwise leaves out. The list is sorted by
    // name, so tests may compare it in order.
    QStringList entries() const
    {
        return QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    }
    // lstat describes a link itself, not its target. The mask drops the file type and keeps the
    // permission, setuid, setgid and sticky bits. When nothing is at the path, the zeroed struct
    // gives 0.
    static mode_t modeOf(const QString& p)
    {
        struct stat st {};
        ::lstat(QFile::encodeName(p).constData(), &st);
        return st.st_mode & 07777;
    }
    static ino_t inodeOf(const QString& p)
    {
        struct stat st {};
        ::lstat(QFile::encodeName(p).constData(), &st);
        return st.st_ino;
    }
    // A failed ASSERT here leaves only this helper; the test that called it goes on, marked as
    // failed.
    static void link(const QString& target, const QString& at)
    {
        ASSERT_EQ(::symlink(QFile::encodeName(target).constData(), QFile::encodeName(at).constData()), 0);
    }

    QTemporaryDir dir;
};

} // namespace

TEST_F(AtomicWrite, ANewFileGetsTheCallersMode)
{
    ASSERT_TRUE(common::writeAtomically(path("a"), "one"));
    EXPECT_EQ(kit::readFile(path("a")), QByteArray("one"));
    EXPECT_EQ(modeOf(path("a")), 0644u);
    ASSERT_TRUE(common::writeAtomically(path("b"), "two", 0600));
    EXPECT_EQ(modeOf(path("b")), 0600u);
    EXPECT_EQ(entries(), (QStringList{QStringLiteral("a"), QStringLiteral("b")}));
}

TEST_F(AtomicWrite, AReplacedFileIsANewFileWithTheOldPermissionBits)
{
    kit::writeFile(path("f"), "old content that is longer");
    // 0640 differs from the default 0644 and from the 0600 passed below, so the later check can
    // pass only if the old file's bits were taken over.
    ASSERT_EQ(::chmod(QFile::encodeName(path("f")).constData(), 0640), 0);
    const ino_t before = inodeOf(path("f"));
    ASSERT_TRUE(common::writeAtomically(path("f"), "new", 0600));
    EXPECT_EQ(kit::readFile(path("f")), QByteArray("new"));
    EXPECT_EQ(modeOf(path("f")), 0640u);
    // The old file still exists while the new one is written, so the two cannot share an inode
    // number.
    EXPECT_NE(inodeOf(path("f")), before);  // renamed into place, never rewritten
    EXPECT_EQ(entries(), QStringList{QStringLiteral("f")});
}

TEST_F(AtomicWrite, ALinkAtTheNameIsReplacedNeverWrittenThrough)
{
    const QString target = dir.filePath(QStringLiteral("target"));
    for (bool dangling : {false, true}) {
        SCOPED_TRACE(dangling ? "dangling link" : "link to a file");
        // Clears what the first round left: without the target the new link dangles, and the name
        // must be free for symlink to succeed. QFile::remove on a link takes the link, not its
        // target.
        QFile::remove(target);
        QFile::remove(path("f"));
        if (!dangling) {
            kit::writeFile(target, "the link's target");
            ::chmod(QFile::encodeName(target).constData(), 0600);
        }
        link(target, path("f"));
        ASSERT_TRUE(common::writeAtomically(path("f"), "new"));
        EXPECT_FALSE(QFileInfo(path("f")).isSymLink());
        EXPECT_EQ(kit::readFile(path("f")), QByteArray("new"));
        EXPECT_EQ(modeOf(path("f")), 0644u);  // the caller's, not the target's
        // In the dangling round this also proves that no file was created through the link.
        EXPECT_EQ(QFileInfo::exists(target), !dangling);
        if (!dangling) {
            EXPECT_EQ(kit::readFile(target), QByteArray("the link's target"));
        }
    }
}

TEST_F(AtomicWrite, FailuresLeaveTheNameAndNoStagingFile)
{
    // A folder at the name cannot be replaced by a file.
    ASSERT_TRUE(QDir().mkpath(path("folder") + QStringLiteral("/inside")));
    // Cleared first, so a nonzero value afterwards comes from the failed call and not from an
    // earlier one.
    errno = 0;
    EXPECT_FALSE(common::writeAtomically(path("folder"), "x"));
    EXPECT_NE(errno, 0);
    EXPECT_TRUE(QFileInfo(path("folder") + QStringLiteral("/inside")).isDir());
    // A missing folder: nothing is made.
    EXPECT_FALSE(common::writeAtomically(path("missing/f"), "x"));
    EXPECT_EQ(errno, ENOENT);
    // Covers both failures: no staging file stayed beside the folder, and "missing" was not
    // created on the way.
    EXPECT_EQ(entries(), QStringList{QStringLiteral("folder")});
}

TEST_F(AtomicWrite, CreateTakesOnlyAFreeName)
{
    ASSERT_TRUE(common::createAtomically(path("log"), "first\n", 0600));
    EXPECT_EQ(kit::readFile(path("log")), QByteArray("first\n"));
    EXPECT_EQ(modeOf(path("log")), 0600u);
    // Taken by a file, or by a link even when it leads nowhere.
    EXPECT_FALSE(common::createAtomically(path("log"), "second\n"));
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(kit::readFile(path("log")), QByteArray("first\n"));
    link(path("nowhere"), path("planted"));
    EXPECT_FALSE(common::createAtomically(path("planted"), "x"));
    EXPECT_EQ(errno, EEXIST);
    // Opening the planted name without exclusive creation would have made this file through the
    // link.
    EXPECT_FALSE(QFileInfo::exists(path("nowhere")));
    EXPECT_EQ(entries(), (QStringList{QStringLiteral("log"), QStringLiteral("planted")}));
}

TEST_F(AtomicWrite, StagedContentAppearsOnlyWhenPutInPlace)
{
    kit::writeFile(path("f"), "old");
    {
        common::StagedFile staged(path("f"));
        ASSERT_TRUE(staged.open());
        ASSERT_TRUE(staged.write("new "));
        ASSERT_TRUE(staged.write(QByteArray("content")));
        EXPECT_EQ(kit::readFile(path("f")), QByteArray("old"));
        // The old file and the staging file, which lies in the same folder; a rename can replace a
        // file atomically only within one file system.
        EXPECT_EQ(entries().size(), 2);
        ASSERT_TRUE(staged.replace());
    }
    EXPECT_EQ(kit::readFile(path("f")), QByteArray("new content"));
    {
        // Leaves its scope without replace(), so the destructor has to remove the staging file
        // before the checks below.
        common::StagedFile abandoned(path("f"));
        ASSERT_TRUE(abandoned.open());
        ASSERT_TRUE(abandoned.write("never"));
    }
    EXPECT_EQ(kit::readFile(path("f")), QByteArray("new content"));
    EXPECT_EQ(entries(), QStringList{QStringLiteral("f")});
}

TEST(WriteAll, PassesEverythingThroughAPipeOfShortWrites)
{
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // 4 MiB, far more than a pipe holds, so the writer depends on the reader making room. The
    // pattern repeats only after 256 bytes (byte 1 is 7, byte 37 is 259 - 256 = 3), which exposes
    // lost or swapped pieces.
    QByteArray data(4 << 20, Qt::Uninitialized);
    for (qsizetype i = 0; i < data.size(); ++i)
        data[i] = char(i * 7);
    QByteArray received;
    std::thread reader([&] {
        char buffer[1000];  // small reads: the writer sees a full pipe often
        for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;)
            received.append(buffer, n);
    });
    // EXPECT and not ASSERT: returning here would destroy a thread that was not joined, which ends
    // the whole program.
    EXPECT_TRUE(common::writeAll(fds[1], data));
    ::close(fds[1]);
    // The reader's loop ends at end of file, which comes only once the write end is closed;
    // joining before that close would hang. `received` may be read from here on, as the thread is
    // done with it.
    reader.join();
    ::close(fds[0]);
    EXPECT_EQ(received, data);
    // A closed reader: false with the error.
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[0]);
    ::signal(SIGPIPE, SIG_IGN);
    // SIGPIPE has to be ignored by now, or this write would kill the test program instead of
    // failing with EPIPE.
    EXPECT_FALSE(common::writeAll(fds[1], "x", 1));
    EXPECT_EQ(errno, EPIPE);
    ::close(fds[1]);
}

// A reader's pipe may be non-blocking: a full pipe is waited out (EAGAIN is
// no failure), so everything arrives, in order. Nothing is read until the
// writer has met the full pipe and either waits for room or has given up.
TEST(WriteAll, WaitsOutAFullNonBlockingPipe)
{
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    ::fcntl(fds[1], F_SETPIPE_SZ, 4096);
    QByteArray expected;
    // Fills the pipe with zeros until it takes no more: a capacity of 4096 bytes takes 8 chunks of
    // 512, and the ninth write fails. Writes this small go in whole or not at all, so counting
    // full chunks is exact.
    for (char chunk[512] = {}; ::write(fds[1], chunk, sizeof chunk) > 0;)
        expected.append(chunk, sizeof chunk);
    ASSERT_EQ(errno, EAGAIN);  // full before the call
    QByteArray more(256 << 10, Qt::Uninitialized);
    for (qsizetype i = 0; i < more.size(); ++i)
        more[i] = char(i * 13);
    expected += more;
    std::atomic<pid_t> writer{0};
    // -1 while writeAll still runs, then 1 for success or 0 for failure.
    std::atomic<int> written{-1};
    std::thread thread([&] {
        // Published before the write starts, so that the main thread can look up what this thread
        // is waiting for.
        writer = ::gettid();
        written = common::writeAll(fds[1], more) ? 1 : 0;
    });
    ASSERT_TRUE(kit::waitUntil([&] { return written >= 0 || (writer && kit::waitsToWrite(writer, fds[1])); }, 60000));
    // Skipped when the writer has already given up, since the missing bytes would never come and a
    // blocking read would hang. The write end stays open, so there is no end of file either: the
    // loop stops by the expected size.
    if (written < 0) {
        ::fcntl(fds[0], F_SETFL, 0);  // the rest with blocking reads
        QByteArray received;
        char buffer[100];
        for (ssize_t n; received.size() < expected.size() && (n = ::read(fds[0], buffer, sizeof buffer)) > 0;)
            received.append(buffer, n);
        EXPECT_EQ(received, expected);
    }
    thread.join();
    ::close(fds[0]);
    ::close(fds[1]);
    EXPECT_EQ(written, 1);
}

TEST(RemovePath, TakesWhatStandsThereAndNothingALinkPointsAt)
{
    QTemporaryDir dir;
    const QString outside = dir.filePath(QStringLiteral("outside"));
    const QString at = dir.filePath(QStringLiteral("at"));
    const struct {
        const char* name;
        std::function<void()> arrange;
    } cases[] = {
        {"nothing", [] {}},
        {"a file", [&] { kit::writeFile(at, "x"); }},
        {"a link to a folder", [&] { ASSERT_TRUE(QFile::link(outside, at)); }},
        {"a dangling link", [&] { ASSERT_TRUE(QFile::link(dir.filePath(QStringLiteral("nowhere")), at)); }},
        {"a tree with links out of it", [&] {
             kit::writeFile(at + QStringLiteral("/a/b/c/file"), "x");
             ASSERT_TRUE(QFile::link(outside, at + QStringLiteral("/a/b/folder-link")));
             ASSERT_TRUE(QFile::link(outside + QStringLiteral("/keep"), at + QStringLiteral("/a/file-link")));
         }},
    };
    // The rounds share one path, so each removal must free it for the next arrange(). "keep" is
    // written first because the links need the outside folder to exist, and it is the bystander
    // that must survive. With nothing at the path, removePath still has to return true.
    for (const auto& c : cases) {
        kit::writeFile(outside + QStringLiteral("/keep"), "keep");
        c.arrange();
        errno = 0;
        EXPECT_TRUE(common::removePath(at)) << c.name << " " << std::strerror(errno);
        struct stat st {};
        // lstat and not QFileInfo::exists, which follows links and would call a dangling link that
        // is still there absent.
        EXPECT_NE(::lstat(QFile::encodeName(at).constData(), &st), 0) << c.name;
        EXPECT_EQ(kit::readFile(outside + QStringLiteral("/keep")), "keep") << c.name;
    }
}

TEST(RemovePath, FailsWhileAnythingStays)
{
    QTemporaryDir dir;
    const QString at = dir.filePath(QStringLiteral("at"));
    kit::writeFile(at + QStringLiteral("/a/file"), "x");
    kit::writeFile(at + QStringLiteral("/stuck/file"), "x");
    // Root ignores permission bits, so mode 0500 blocks removal only for other users; root needs
    // the mount point further down.
    if (::geteuid() != 0) {
        // A folder whose entries may not be removed.
        ASSERT_EQ(::chmod(QFile::encodeName(at + QStringLiteral("/stuck")).constData(), 0500), 0);
        EXPECT_FALSE(common::removePath(at));
        ::chmod(QFile::encodeName(at + QStringLiteral("/stuck")).constData(), 0700);
        // The mode was restored just before, which also lets QTemporaryDir clean up at the end.
        EXPECT_TRUE(QFileInfo::exists(at + QStringLiteral("/stuck/file")));
        return;
    }
    // Root may remove anything a mode forbids, but not a mount point: in a
    // child with a mount namespace of its own, "stuck" is one.
    const QByteArray stuck = QFile::encodeName(at + QStringLiteral("/stuck"));
    const QString path = at;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves only through _exit, so it neither runs the rest of the test program nor
    // removes the parent's temporary folder. Its exit code is the verdict: 3 for no namespace or
    // mount, 0 for the expected failure, 1 for anything else.
    if (child == 0) {
        // The mounts are made private before the tmpfs goes on top, or it could spread to the
        // parent's namespace. The private mount vanishes with the child.
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0
            || ::mount("stuck", stuck.constData(), "tmpfs", 0, nullptr) != 0)
            ::_exit(3);
        const bool removed = common::removePath(path);
        // Saved at once, because the lstat below may overwrite errno.
        const int error = errno;
        struct stat st {};
        const bool left = ::lstat(stuck.constData(), &st) == 0;
        ::_exit(!removed && error != 0 && left ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Fails when a signal ended the child, in which case there is no exit code to read.
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 3)
        GTEST_SKIP() << "no mount namespace here";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "removePath did not report the mount point it could not remove";
}

// A part removed early goes on a thread of its own and the whole tree at
// the end; links inside are removed, never followed (a victim outside
// stays).
TEST(RemoveTreeOnExit, RemovesPartsEarlyAndTheRestAtTheEndWithoutFollowingLinks)
{
    QTemporaryDir dir;
    const QString victim = dir.filePath(QStringLiteral("outside/victim.txt"));
    kit::writeFile(victim, "keep");
    const QString work = dir.filePath(QStringLiteral("work"));
    for (int i = 0; i < 50; ++i)
        kit::writeFile(work + QStringLiteral("/components/c%1/f.dll").arg(i), "x");
    kit::writeFile(work + QStringLiteral("/components/c0/sub/deeper/f.dll"), "x");
    ASSERT_TRUE(QFile::link(dir.filePath(QStringLiteral("outside")), work + QStringLiteral("/components/c1/folder link")));
    ASSERT_TRUE(QFile::link(victim, work + QStringLiteral("/components/file link")));
    ASSERT_TRUE(QFile::link(QStringLiteral("/nonexistent-corvelle"), work + QStringLiteral("/components/dangling")));
    // This link is itself handed to removeEarly below, unlike the ones above, which are met while
    // a tree is being removed.
    ASSERT_TRUE(QFile::link(dir.filePath(QStringLiteral("outside")), work + QStringLiteral("/linked part")));
    kit::writeFile(work + QStringLiteral("/package.cab"), "cab");
    kit::writeFile(work + QStringLiteral("/framework.reg"), "reg");
    {
        common::RemoveTreeOnExit removal(work);
        removal.removeEarly(work + QStringLiteral("/components"));
        removal.removeEarly(work + QStringLiteral("/package.cab"));
        removal.removeEarly(work + QStringLiteral("/linked part"));
        // Not among the early parts, so it has to stay until the scope ends.
        EXPECT_EQ(kit::readFile(work + QStringLiteral("/framework.reg")), QByteArray("reg"));
    }
    // Checked right after the destructor, so that must have waited for the early removals as well
    // as taken the rest.
    EXPECT_FALSE(QFileInfo::exists(work));
    EXPECT_EQ(kit::readFile(victim), QByteArray("keep"));
    EXPECT_EQ(QDir(dir.filePath(QStringLiteral("outside"))).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
              QStringList{QStringLiteral("victim.txt")});
}
