#include "common/Files.h"
#include "tests/kit/Kit.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cerrno>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

class AtomicWrite : public ::testing::Test {
protected:
    QString path(const char* name) const { return dir.filePath(QString::fromLatin1(name)); }
    QStringList entries() const
    {
        return QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    }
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
    ASSERT_EQ(::chmod(QFile::encodeName(path("f")).constData(), 0640), 0);
    const ino_t before = inodeOf(path("f"));
    ASSERT_TRUE(common::writeAtomically(path("f"), "new", 0600));
    EXPECT_EQ(kit::readFile(path("f")), QByteArray("new"));
    EXPECT_EQ(modeOf(path("f")), 0640u);
    EXPECT_NE(inodeOf(path("f")), before);  // renamed into place, never rewritten
    EXPECT_EQ(entries(), QStringList{QStringLiteral("f")});
}

TEST_F(AtomicWrite, ALinkAtTheNameIsReplacedNeverWrittenThrough)
{
    const QString target = dir.filePath(QStringLiteral("target"));
    for (bool dangling : {false, true}) {
        SCOPED_TRACE(dangling ? "dangling link" : "link to a file");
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
        EXPECT_EQ(QFileInfo::exists(target), !dangling);
        if (!dangling)
            EXPECT_EQ(kit::readFile(target), QByteArray("the link's target"));
    }
}

TEST_F(AtomicWrite, FailuresLeaveTheNameAndNoStagingFile)
{
    // A folder at the name cannot be replaced by a file.
    ASSERT_TRUE(QDir().mkpath(path("folder") + QStringLiteral("/inside")));
    errno = 0;
    EXPECT_FALSE(common::writeAtomically(path("folder"), "x"));
    EXPECT_NE(errno, 0);
    EXPECT_TRUE(QFileInfo(path("folder") + QStringLiteral("/inside")).isDir());
    // A missing folder: nothing is made.
    EXPECT_FALSE(common::writeAtomically(path("missing/f"), "x"));
    EXPECT_EQ(errno, ENOENT);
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
        EXPECT_EQ(entries().size(), 2);
        ASSERT_TRUE(staged.replace());
    }
    EXPECT_EQ(kit::readFile(path("f")), QByteArray("new content"));
    {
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
    QByteArray data(4 << 20, Qt::Uninitialized);
    for (qsizetype i = 0; i < data.size(); ++i)
        data[i] = char(i * 7);
    QByteArray received;
    std::thread reader([&] {
        char buffer[1000];  // small reads: the writer sees a full pipe often
        for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;)
            received.append(buffer, n);
    });
    EXPECT_TRUE(common::writeAll(fds[1], data));
    ::close(fds[1]);
    reader.join();
    ::close(fds[0]);
    EXPECT_EQ(received, data);
    // A closed reader: false with the error.
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[0]);
    ::signal(SIGPIPE, SIG_IGN);
    EXPECT_FALSE(common::writeAll(fds[1], "x", 1));
    EXPECT_EQ(errno, EPIPE);
    ::close(fds[1]);
}
