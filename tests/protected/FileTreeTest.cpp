// Whole folders through descriptors: the copy keeps what a clone keeps, the
// removal never leaves the tree it removes (not even when the tree is
// changed under it), and neither depends on how deep a tree goes.

#include "tests/protected/TreeKit.h"

#include "platform/FileTree.h"
#include "tests/kit/Kit.h"
#include "tests/kit/Printers.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

class FileTree : public ::testing::Test {
protected:
    QString at(const QString& rel) const { return dir.path() + QLatin1Char('/') + rel; }
    QTemporaryDir dir;
};

} // namespace

TEST_F(FileTree, TheCopyKeepsEverythingACloneKeeps)
{
    ASSERT_TRUE(treekit::makeGameFolder(at(QStringLiteral("game")), QStringLiteral("me"), at(QStringLiteral("decoy"))));
    QDir().mkpath(at(QStringLiteral("decoy")));
    const QStringList before = treekit::manifest(at(QStringLiteral("game")));
    const platform::CloneOutcome o = platform::cloneFolder(at(QStringLiteral("game")), at(QStringLiteral("copy")));
    ASSERT_EQ(o.error, 0);
    EXPECT_EQ(o.shared + o.copied, 10);   // the regular files with data
    EXPECT_EQ(treekit::manifest(at(QStringLiteral("copy"))), before);
    EXPECT_EQ(treekit::manifest(at(QStringLiteral("game"))), before);
    // The target must not be there already.
    EXPECT_EQ(platform::cloneFolder(at(QStringLiteral("game")), at(QStringLiteral("copy"))).error, EEXIST);
    EXPECT_EQ(treekit::manifest(at(QStringLiteral("copy"))), before);
    // A source that is a link is not followed.
    ASSERT_TRUE(QFile::link(at(QStringLiteral("game")), at(QStringLiteral("link"))));
    EXPECT_NE(platform::cloneFolder(at(QStringLiteral("link")), at(QStringLiteral("copy2"))).error, 0);
    EXPECT_FALSE(QFileInfo::exists(at(QStringLiteral("copy2"))));
}

TEST_F(FileTree, DepthCostsNeitherPathsNorDescriptors)
{
    // With few descriptors to spare, a tree 300 folders deep is copied,
    // walked and removed all the same.
    ASSERT_TRUE(treekit::makeDeepChain(at(QStringLiteral("deep")), 300, "bottom", "bottom"));
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
    // A copy that held a folder open per level would need 600 more.
    rlimit low = old;
    low.rlim_cur = QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).size() + 150;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    const platform::CloneOutcome o = platform::cloneFolder(at(QStringLiteral("deep")), at(QStringLiteral("deep-copy")));
    int files = 0;
    size_t deepest = 0;
    const int root = ::open(QFile::encodeName(at(QStringLiteral("deep-copy"))).constData(), O_RDONLY | O_DIRECTORY);
    platform::WalkCallbacks walk;
    walk.entry = [&](const platform::WalkEntry& e) {
        ++files;
        deepest = e.parts.size();
        EXPECT_STREQ(e.name, "bottom");
    };
    platform::walkFolder(root, walk);
    ::close(root);
    const bool removed = platform::removeFolder(at(QStringLiteral("deep-copy")));
    ::setrlimit(RLIMIT_NOFILE, &old);
    EXPECT_EQ(o.error, 0);
    EXPECT_EQ(o.entries, 301);
    EXPECT_EQ(files, 1);
    EXPECT_EQ(deepest, 301u);
    EXPECT_TRUE(removed);
    EXPECT_FALSE(QFileInfo::exists(at(QStringLiteral("deep-copy"))));
    EXPECT_TRUE(platform::removeFolder(at(QStringLiteral("deep"))));
}

TEST_F(FileTree, RemovalNeverLeavesTheTreeItRemoves)
{
    const QString doomed = at(QStringLiteral("doomed"));
    const QString decoy = at(QStringLiteral("decoy"));
    kit::writeFile(decoy + QStringLiteral("/keep/keep.txt"), "keep");
    ASSERT_TRUE(treekit::makeGameFolder(doomed, QStringLiteral("me"), decoy));
    kit::writeFile(doomed + QStringLiteral("/swap/inner/file"), "x");
    kit::writeFile(doomed + QStringLiteral("/later/file"), "x");
    // While it runs, a folder it listed is swapped for a link to the decoy,
    // and one of the decoy's folders is linked in at a listed file's place.
    bool swapped = false;
    platform::RemoveOptions options;
    options.listed = [&](int folderFd, int depth) {
        if (depth != 0 || swapped)
            return;
        swapped = true;
        ASSERT_EQ(::renameat(folderFd, "swap", AT_FDCWD, QFile::encodeName(decoy + QStringLiteral("/moved")).constData()), 0);
        ASSERT_EQ(::symlinkat(QFile::encodeName(decoy + QStringLiteral("/keep")).constData(), folderFd, "swap"), 0);
        ASSERT_EQ(::unlinkat(folderFd, "system.reg", 0), 0);
        ASSERT_EQ(::symlinkat(QFile::encodeName(decoy + QStringLiteral("/keep")).constData(), folderFd, "system.reg"), 0);
    };
    EXPECT_TRUE(platform::removeFolder(doomed, options));
    EXPECT_TRUE(swapped);
    EXPECT_FALSE(QFileInfo::exists(doomed));
    EXPECT_EQ(kit::readFile(decoy + QStringLiteral("/keep/keep.txt")), "keep");
    // What was moved out of the tree before it was entered is out of reach.
    EXPECT_EQ(kit::readFile(decoy + QStringLiteral("/moved/inner/file")), "x");
    // A link given as the path is removed itself.
    ASSERT_TRUE(QFile::link(decoy, at(QStringLiteral("link"))));
    EXPECT_TRUE(platform::removeFolder(at(QStringLiteral("link"))));
    EXPECT_FALSE(QFileInfo(at(QStringLiteral("link"))).isSymLink());
    EXPECT_EQ(kit::readFile(decoy + QStringLiteral("/keep/keep.txt")), "keep");
    // A path that is not there is gone already.
    EXPECT_TRUE(platform::removeFolder(at(QStringLiteral("never-there"))));
}
