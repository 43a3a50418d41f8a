// The file helpers behind the installation's work folder and its flush.
#include "tests/kit/Printers.h"
#include "prefixprep/Errors.h"
#include "prefixprep/Files.h"
#include "tests/kit/Kit.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace prefixprep;

// A part removed early goes on other threads and the whole tree at the end;
// links inside are removed, never followed (a victim outside stays).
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
    ASSERT_TRUE(QFile::link(dir.filePath(QStringLiteral("outside")), work + QStringLiteral("/linked part")));
    kit::writeFile(work + QStringLiteral("/package.cab"), "cab");
    kit::writeFile(work + QStringLiteral("/framework.reg"), "reg");
    {
        files::RemoveTreeOnExit removal(work);
        removal.removeEarly(work + QStringLiteral("/components"));
        removal.removeEarly(work + QStringLiteral("/package.cab"));
        removal.removeEarly(work + QStringLiteral("/linked part"));
        EXPECT_EQ(kit::readFile(work + QStringLiteral("/framework.reg")), QByteArray("reg"));
    }
    EXPECT_FALSE(QFileInfo::exists(work));
    EXPECT_EQ(kit::readFile(victim), QByteArray("keep"));
    EXPECT_EQ(QDir(dir.filePath(QStringLiteral("outside"))).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
              QStringList{QStringLiteral("victim.txt")});
}

TEST(FlushList, FlushesWhatItWasGivenAndNamesWhatItCannot)
{
    QTemporaryDir dir;
    files::FlushList fine;
    for (int i = 0; i < 40; ++i) {
        kit::writeFile(dir.filePath(QStringLiteral("d%1/f").arg(i % 5)), "x");
        fine.addFile(dir.filePath(QStringLiteral("d%1/f").arg(i % 5)));
    }
    fine.addFolder(dir.path());
    fine.startFlush();
    EXPECT_NO_THROW(fine.flush());

    for (const bool early : {false, true}) {
        files::FlushList broken;
        broken.addFile(dir.filePath(QStringLiteral("d0/f")));
        broken.addFile(dir.filePath(QStringLiteral("gone.dll")));
        if (early)
            broken.startFlush();
        try {
            broken.flush();
            ADD_FAILURE() << "no error";
        } catch (const SystemError& e) {
            EXPECT_EQ(e.description(), QStringLiteral("Could not flush %1: No such file or directory").arg(dir.filePath(QStringLiteral("gone.dll"))));
        }
    }
}
