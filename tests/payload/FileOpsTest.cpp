// The payload scripts' file helper, fileops: "place" puts an entry at a name
// in one step (a rename, or an exchange where a folder is in the way) and
// tells a file system that cannot exchange two entries (status 4) from an
// exchange that no file system can make, a folder with one inside it
// (status 1, an error line).

#include "tests/payload/PayloadKit.h"

#include <QDir>
#include <QFileInfo>

#include <gtest/gtest.h>

using namespace payloadtest;

namespace {

struct PlaceCase {
    const char* name;
    const char* src;
    const char* dest;
    int status;
    const char* error;   // in the error output; empty: none
};

void PrintTo(const PlaceCase& c, std::ostream* os)
{
    *os << c.name << " (place " << c.src << " " << c.dest << ")";
}

class FileOpsPlace : public ::testing::TestWithParam<PlaceCase> {};

// The world of every case: "d" a folder with "f" and a folder "sub" that
// holds "g"; "e" a folder with "y"; "file" and "other" two files.
INSTANTIATE_TEST_SUITE_P(Cases, FileOpsPlace, ::testing::Values(
    PlaceCase{"a file onto a file", "other", "file", 0, ""},
    PlaceCase{"a folder onto a folder with content", "e", "d", 0, ""},
    PlaceCase{"a folder onto a file", "e", "file", 0, ""},
    PlaceCase{"a folder onto the folder that holds it", "d/sub", "d", 1, "cannot exchange with"},
    PlaceCase{"a folder into a folder inside itself", "d", "d/sub", 1, "cannot rename to"},
    PlaceCase{"a missing entry", "missing", "d", 1, "cannot rename to"}),
    [](const ::testing::TestParamInfo<PlaceCase>& info) { return testName(info.param.name); });

TEST_P(FileOpsPlace, AnswersWhatHappened)
{
    const PlaceCase& c = GetParam();
    PayloadBundle b;
    ASSERT_TRUE(b.ok());
    const QString w = b.root() + QStringLiteral("/w");
    kit::writeFile(w + QStringLiteral("/d/f"), "f");
    kit::writeFile(w + QStringLiteral("/d/sub/g"), "g");
    kit::writeFile(w + QStringLiteral("/e/y"), "y");
    kit::writeFile(w + QStringLiteral("/file"), "file");
    kit::writeFile(w + QStringLiteral("/other"), "other");
    const QMap<QString, QByteArray> before = snapshot(w);
    const QMap<QString, QByteArray> src = snapshot(w + QLatin1Char('/') + QLatin1String(c.src));
    const QByteArray srcFile = kit::readFile(w + QLatin1Char('/') + QLatin1String(c.src));

    const kit::RunResult r = kit::run(b.fileops(), {QStringLiteral("place"), QLatin1String(c.src), QLatin1String(c.dest)},
                                      QProcessEnvironment::systemEnvironment(), kSafetyNetMs, w);
    EXPECT_EQ(r.exitCode, c.status) << r.err.constData();
    if (c.status != 0) {
        EXPECT_TRUE(r.err.contains(c.error)) << r.err.constData();
        EXPECT_EQ(snapshot(w), before) << "a failed place changed something";
        return;
    }
    EXPECT_TRUE(r.err.isEmpty()) << r.err.constData();
    const QString dest = w + QLatin1Char('/') + QLatin1String(c.dest);
    if (QFileInfo(dest).isDir())
        EXPECT_EQ(snapshot(dest), src);
    else
        EXPECT_EQ(kit::readFile(dest), srcFile);
}

} // namespace
