// The flush behind the framework installation's marker.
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

// Covers the good case, then a missing file, both with and without an early start of the flush.
TEST(FlushList, FlushesWhatItWasGivenAndNamesWhatItCannot)
{
    QTemporaryDir dir;
    files::FlushList fine;
    // Forty entries for five files, d0/f to d4/f, so a path added eight times must do no harm.
    for (int i = 0; i < 40; ++i) {
        kit::writeFile(dir.filePath(QStringLiteral("d%1/f").arg(i % 5)), "x");
        fine.addFile(dir.filePath(QStringLiteral("d%1/f").arg(i % 5)));
    }
    fine.addFolder(dir.path());
    fine.startFlush();
    EXPECT_NO_THROW(fine.flush());

    // startFlush lies outside the try block, so it must not throw itself: the error for the
    // missing file has to come from flush in both rounds, with the same text.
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
