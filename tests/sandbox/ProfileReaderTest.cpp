// The profile reader's patterns and words as tables: "*" matches every entry
// of a folder, hidden ones too, but never "." or ".."; a word holding a NUL
// byte is an error line.

#include "sandbox/Profile.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <string>
#include <vector>

namespace {

using sandbox::parseProfile;
using sandbox::ProfileError;

// Joins the paths of the parsed rules into one list, in rule order, so a test can compare a whole
// profile with a plain vector. Which rule gave a path is lost, and a ProfileError passes through
// to the caller.
std::vector<std::string> pathsOf(const std::string& text, const std::map<std::string, std::string>& params)
{
    std::vector<std::string> out;
    for (const sandbox::Rule& r : parseProfile(text, params))
        out.insert(out.end(), r.paths.begin(), r.paths.end());
    return out;
}

TEST(ProfileReader, AStarMatchesEveryEntryButDotAndDotDot)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const std::string d = dir.path().toStdString();
    // Folders come first: opening a file for writing creates the file but not a folder above it.
    for (const char* folder : {"a", ".hidden", "b.d", "a/sub", ".hidden/sub"})
        ASSERT_TRUE(QDir().mkpath(dir.path() + "/" + folder));
    for (const char* file : {"f.txt", ".dot.txt", "a/f.txt", ".hidden/f.txt", "b.d/g.txt"}) {
        QFile f(dir.path() + "/" + file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    // Both parameters name the same folder, but STAR carries the star in its value, while the
    // other rules write theirs in the profile text.
    const std::map<std::string, std::string> params{{"D", d}, {"STAR", d + "/*"}};
    struct Case {
        const char* rule;
        std::vector<std::string> paths;   // below d
    };
    const std::vector<Case> cases{
        {"read ${D}/*", {"/.dot.txt", "/.hidden", "/a", "/b.d", "/f.txt"}},
        {"read ${D}/.*", {"/.dot.txt", "/.hidden"}},
        {"read ${D}/.*/f.txt", {"/.hidden/f.txt"}},
        {"read ${D}/.*/", {"/.hidden"}},
        {"read ${D}/*/", {"/.hidden", "/a", "/b.d"}},
        {"read ${D}/*/f.txt", {"/.hidden/f.txt", "/a/f.txt"}},
        {"read ${D}/*/sub", {"/.hidden/sub", "/a/sub"}},
        {"read ${D}/*.d/*", {"/b.d/g.txt"}},
        {"read ${D}/*.txt", {"/.dot.txt", "/f.txt"}},
        {"read ${D}/**", {"/.dot.txt", "/.hidden", "/a", "/b.d", "/f.txt"}},
        {"read ${D}//a//*", {"/a/f.txt", "/a/sub"}},
        {"read ${D}/none*", {}},
        // A parameter's "*" is a name, not a pattern (whether it exists is
        // asked later, as for every path).
        {"read? ${STAR}", {"/*"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rule);
        std::vector<std::string> expected;
        for (const std::string& p : c.paths)
            expected.push_back(d + p);
        // Catching here turns a parse error into a failure of this row, with its message, and the
        // remaining rows still run.
        try {
            EXPECT_EQ(pathsOf(std::string(c.rule) + "\n", params), expected);
        } catch (const ProfileError& e) {
            ADD_FAILURE() << e.message;
        }
    }
}

TEST(ProfileReader, MalformedWordsAreErrorLines)
{
    const std::map<std::string, std::string> params{{"D", "/usr"}};
    struct Case {
        const char* what;
        // A std::string, because a const char* would end at the first NUL.
        std::string text;
        std::string message;
    };
    // The explicit lengths keep the bytes after a NUL. In the first row "proc\n" is 5, "read " 5,
    // "/usr/lib" 8, the NUL 1 and "/x\n" 3, together 22; a changed text needs a new count.
    const std::vector<Case> cases{
        {"a NUL in a path", std::string("proc\nread /usr/lib\0/x\n", 22), "line 2: a word holds a NUL byte"},
        {"a NUL in a quoted path", std::string("read \"/usr/lib\0\"\n", 17), "line 1: a word holds a NUL byte"},
        {"a NUL in the rule's word", std::string("re\0ad /usr\n", 11), "line 1: a word holds a NUL byte"},
        {"a NUL after a parameter", std::string("read ${D}\0\n", 11), "line 1: a word holds a NUL byte"},
        {"a dot part", "read /usr/./lib\n", "line 1: \"/usr/./lib\" has a \".\" or \"..\" part"},
        {"a quote not closed", "read \"/usr\n", "line 1: a quote is not closed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            parseProfile(c.text, params);
            // Reached only when parseProfile did not throw.
            ADD_FAILURE() << "no error";
        } catch (const ProfileError& e) {
            EXPECT_EQ(e.message, c.message);
        }
    }
    // A NUL in a comment is no word.
    EXPECT_NO_THROW(parseProfile(std::string("# a\0b\nproc\n", 11), params));
}

} // namespace
