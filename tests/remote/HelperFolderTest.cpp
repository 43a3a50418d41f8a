// The private copy of the helper's folder: only what differs is copied
// again, links stay links, permission bits are kept, dot entries stay
// behind and extra entries in the copy stay.

#include "RemoteBeta/HelperFolder.h"

#include "tests/kit/Kit.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

// One temporary folder per test, removed with its contents when the struct goes. Neither "shipped"
// nor "copy" exists at first: a test makes the source, and mirror() has to make the copy.
struct Folders {
    QTemporaryDir dir;
    QString from() const { return dir.path() + QStringLiteral("/shipped"); }
    QString to() const { return dir.path() + QStringLiteral("/copy"); }
    QString s(const char* name) const { return from() + QLatin1Char('/') + QLatin1String(name); }
    QString c(const char* name) const { return to() + QLatin1Char('/') + QLatin1String(name); }
};

// By lstat, so a link gives its own number and not its target's; 0 means the path could not be
// read. A file deleted and written anew normally shows another number, which is how a needless
// copy is noticed.
ino_t inode(const QString& path)
{
    struct stat st{};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_ino : 0;
}

// The mask drops the file type and keeps the permission bits with setuid, setgid and sticky:
// 0100750 becomes 0750.
mode_t mode(const QString& path)
{
    struct stat st{};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

void setMode(const QString& path, mode_t m)
{
    ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), m), 0);
}

} // namespace

TEST(HelperFolder, CopiesWhatDiffersKeepsLinksAndModesAndLeavesTheRest)
{
    Folders f;
    ASSERT_TRUE(QDir().mkpath(f.s("lib/deep")));
    kit::writeFile(f.s("quorrin"), "helper v1", true);
    setMode(f.s("quorrin"), 0750);
    kit::writeFile(f.s("data.bin"), "data");
    kit::writeFile(f.s("lib/deep/a.so"), "a");
    // The link's text is relative and resolves against the folder the link is in, so the same text
    // in the copy leads to the copy's own deep/a.so.
    ASSERT_TRUE(QFile::link(QStringLiteral("deep/a.so"), f.s("lib/current.so")));
    kit::writeFile(f.s(".DS_Store"), "hidden");

    const std::optional<QString> first = helperfolder::mirror(f.from(), f.to(), QStringLiteral("quorrin"));
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(*first, f.c("quorrin"));
    EXPECT_EQ(kit::readFile(f.c("quorrin")), "helper v1");
    EXPECT_EQ(mode(f.c("quorrin")), 0750u);
    EXPECT_TRUE(QFileInfo(f.c("lib/current.so")).isSymLink());
    // symLinkTarget gives an absolute path. Had the text been rewritten to point into the shipped
    // folder, this would be f.s("lib/deep/a.so") instead.
    EXPECT_EQ(QFile::symLinkTarget(f.c("lib/current.so")), f.c("lib/deep/a.so"));
    EXPECT_FALSE(QFileInfo::exists(f.c(".DS_Store")));
    EXPECT_TRUE(helperfolder::same(f.from() + QStringLiteral("/lib"), f.to() + QStringLiteral("/lib")));

    // Unchanged entries are not copied again; a changed one is; an extra
    // entry in the copy stays.
    const ino_t dataInode = inode(f.c("data.bin"));
    const ino_t libInode = inode(f.c("lib/deep/a.so"));
    // Both versions are nine bytes long, so the size alone does not give the change away.
    kit::writeFile(f.s("quorrin"), "helper v2", true);
    // The mode is set again after the rewrite, so that the contents are the only thing that
    // differs.
    setMode(f.s("quorrin"), 0750);
    kit::writeFile(f.c("extra.log"), "mine");
    ASSERT_TRUE(helperfolder::mirror(f.from(), f.to(), QStringLiteral("quorrin")).has_value());
    EXPECT_EQ(kit::readFile(f.c("quorrin")), "helper v2");
    EXPECT_EQ(inode(f.c("data.bin")), dataInode);
    EXPECT_EQ(inode(f.c("lib/deep/a.so")), libInode);
    EXPECT_EQ(kit::readFile(f.c("extra.log")), "mine");
}

TEST(HelperFolder, EachKindOfDifferenceCounts)
{
    // Each change is made in the copy, never in the source. It must make same() false, and the
    // following mirror() must undo it.
    const struct {
        const char* name;
        std::function<void(const Folders&)> change;
    } cases[] = {
        {"contents of the same size", [](const Folders& f) { kit::writeFile(f.c("lib/deep/a.so"), "b"); }},
        {"permission bits", [](const Folders& f) { setMode(f.c("quorrin"), 0700); }},
        {"a link's target",
         [](const Folders& f) {
             QFile::remove(f.c("lib/current.so"));
             // other.so is never made, so this link dangles: the difference has to be found in the
             // link's own text, not in what it leads to.
             ASSERT_TRUE(QFile::link(QStringLiteral("deep/other.so"), f.c("lib/current.so")));
         }},
        {"a file in place of a link",
         [](const Folders& f) {
             QFile::remove(f.c("lib/current.so"));
             // The contents equal what the link led to. A comparison that followed links would see
             // no difference here.
             kit::writeFile(f.c("lib/current.so"), "a");
         }},
        {"an extra file inside a folder", [](const Folders& f) { kit::writeFile(f.c("lib/deep/b.so"), "b"); }},
        {"a missing file inside a folder", [](const Folders& f) { QFile::remove(f.c("lib/deep/a.so")); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Folders f;
        ASSERT_TRUE(QDir().mkpath(f.s("lib/deep")));
        kit::writeFile(f.s("quorrin"), "helper", true);
        setMode(f.s("quorrin"), 0755);
        kit::writeFile(f.s("lib/deep/a.so"), "a");
        ASSERT_TRUE(QFile::link(QStringLiteral("deep/a.so"), f.s("lib/current.so")));
        ASSERT_TRUE(helperfolder::mirror(f.from(), f.to(), QStringLiteral("quorrin")).has_value());
        ASSERT_TRUE(helperfolder::same(f.from() + QStringLiteral("/lib"), f.to() + QStringLiteral("/lib")));
        c.change(f);
        // The helper and lib are compared one by one, and a difference in either is enough, since
        // a case touches only one of them.
        const bool same = helperfolder::same(f.s("quorrin"), f.c("quorrin")) &&
                          helperfolder::same(f.from() + QStringLiteral("/lib"), f.to() + QStringLiteral("/lib"));
        EXPECT_FALSE(same);
        // The next mirror puts it right.
        ASSERT_TRUE(helperfolder::mirror(f.from(), f.to(), QStringLiteral("quorrin")).has_value());
        EXPECT_TRUE(helperfolder::same(f.s("quorrin"), f.c("quorrin")));
        EXPECT_TRUE(helperfolder::same(f.from() + QStringLiteral("/lib"), f.to() + QStringLiteral("/lib")));
    }
}

TEST(HelperFolder, NoExecutableHelperInTheCopyIsNone)
{
    Folders f;
    ASSERT_TRUE(QDir().mkpath(f.from()));
    // The file has the right name and is readable, but the execute argument is left out; that
    // alone must make mirror() return nothing.
    kit::writeFile(f.s("quorrin"), "not executable");
    EXPECT_FALSE(helperfolder::mirror(f.from(), f.to(), QStringLiteral("quorrin")).has_value());
    // A folder that cannot be listed gives nothing either.
    EXPECT_FALSE(helperfolder::mirror(f.dir.path() + QStringLiteral("/missing"), f.to(), QStringLiteral("quorrin"))
                     .has_value());
}
