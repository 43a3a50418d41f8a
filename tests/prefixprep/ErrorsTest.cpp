/*
 * Checks the exact text of three formatters by comparing whole strings. quotedLiteral puts a
 * string in double quotes and escapes it, errorLine turns an exception pointer into one line, and
 * Progress::printed gives the name of a case with its payload. ApplicationError goes through the
 * same kind of quoting in errorLine, so a change to the escapes shows in both of the first two
 * tests.
 */
#include "tests/kit/Printers.h"
#include "prefixprep/Errors.h"
#include "prefixprep/Progress.h"

#include <gtest/gtest.h>

using namespace prefixprep;

TEST(QuotedLiteral, EscapesExactlyTheListedCharacters)
{
    const struct {
        QString in;
        QString out;
    } cases[] = {
        {QStringLiteral("plain text"), QStringLiteral("\"plain text\"")},
        {QStringLiteral("a\\b\"c'd"), QStringLiteral("\"a\\\\b\\\"c\\'d\"")},
        {QString::fromUtf16(u"nul\0tab\tlf\ncr\r", 14), QStringLiteral("\"nul\\0tab\\tlf\\ncr\\r\"")},
        {QString::fromUtf16(u"\x01\x1f\x7f"), QStringLiteral("\"\\u{01}\\u{1F}\\u{7F}\"")},
        {QStringLiteral("caf\u00e9 \u2028"), QStringLiteral("\"caf\u00e9 \u2028\"")},
        {QString(), QStringLiteral("\"\"")},
    };
    for (const auto& c : cases)
        EXPECT_EQ(quotedLiteral(c.in), c.out) << c.in.toStdString();
}

TEST(ErrorLine, ApplicationErrorsAreQuotedAndOtherErrorsStayOnOneLine)
{
    // The message is quoted and escaped inside the type's name, so one backslash in it prints as
    // two.
    EXPECT_EQ(errorLine(std::make_exception_ptr(ApplicationError(QStringLiteral("File \"a\\b\" is odd.")))),
              QStringLiteral("ApplicationError(message: \"File \\\"a\\\\b\\\" is odd.\")"));
    // Each line break character becomes one blank, so \r\n leaves two.
    EXPECT_EQ(errorLine(std::make_exception_ptr(SystemError(QStringLiteral("two\nlines\r\nhere")))),
              QStringLiteral("two lines  here"));
    EXPECT_EQ(errorLine(std::make_exception_ptr(SystemError::fromErrno(ENOENT, QStringLiteral("Could not open"), QStringLiteral("/x")))),
              QStringLiteral("Could not open /x: No such file or directory"));
    EXPECT_EQ(errorLine(std::make_exception_ptr(std::runtime_error("plain"))), QStringLiteral("plain"));
}

TEST(ProgressPrintedForm, CaseNameWithPayload)
{
    using K = Progress::Kind;
    // The -1 is printed as it stands, without a special form.
    const struct {
        Progress p;
        const char* printed;
    } cases[] = {
        {Progress::transferring(10, -1), "transferring(10, -1)"},
        {Progress::components(3, 120), "components(3, 120)"},
        {Progress::assembly(QStringLiteral("System.Xaml")), "assembly(\"System.Xaml\")"},
        {Progress::optimizationFailed(QStringLiteral("Native-image compilation failed; MTGO will use JIT compilation.")),
         "optimizationFailed(\"Native-image compilation failed; MTGO will use JIT compilation.\")"},
        {Progress::of(K::preparing), "preparing"},
        {Progress::of(K::downloading), "downloading"},
        {Progress::of(K::unpacking), "unpacking"},
        {Progress::of(K::installing), "installing"},
        {Progress::of(K::configuring), "configuring"},
        {Progress::of(K::installed), "installed"},
        {Progress::of(K::optimizing), "optimizing"},
        {Progress::of(K::optimized), "optimized"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.p.printed(), QString::fromUtf8(c.printed));
}
