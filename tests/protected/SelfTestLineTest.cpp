// The self-test's check lines: "ok  " or "FAIL", the text, and a failed
// check's detail cut to 160 characters as a person counts them.

#include "Protected/Sandbox.h"
#include "tests/kit/Printers.h"

#include <gtest/gtest.h>

TEST(SelfTestLine, FailedChecksCarryTheirDetailCutTo160Characters)
{
    const QString flag = QStringLiteral("\U0001F1E9\U0001F1EA");   // one character, two code points
    const struct {
        const char* name;
        bool ok;
        QString detail;
        QString line;
    } cases[] = {
        {"passed", true, {}, QStringLiteral("ok   a check")},
        {"passed, never a detail", true, QStringLiteral("output"), QStringLiteral("ok   a check")},
        {"failed without a detail", false, {}, QStringLiteral("FAIL a check")},
        {"failed with a detail", false, QStringLiteral("File not found."), QStringLiteral("FAIL a check [File not found.]")},
        {"a detail of 160 characters", false, QString(160, QLatin1Char('x')), QStringLiteral("FAIL a check [") + QString(160, QLatin1Char('x')) + QLatin1Char(']')},
        {"a longer detail", false, QString(161, QLatin1Char('y')), QStringLiteral("FAIL a check [") + QString(160, QLatin1Char('y')) + QLatin1Char(']')},
        {"characters, not code units", false, flag.repeated(170), QStringLiteral("FAIL a check [") + flag.repeated(160) + QLatin1Char(']')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Sandbox::checkLine(QStringLiteral("a check"), c.ok, c.detail), c.line);
    }
}
