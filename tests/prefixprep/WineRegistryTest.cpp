/*
 * Checks the registry file that WineRegistry writes, down to its bytes, and the parsing that turns
 * a type name and a text into a Value. Expected files are built with one helper and read back with
 * another, and a third turns a thrown ApplicationError into its message, so that tables can hold
 * accepted and refused input side by side. The WineRegistry tests cover writing and the
 * WineRegistryValue tests cover parsing, where the results are compared with Values made by the
 * direct factories.
 */
#include "tests/kit/Printers.h"
#include "prefixprep/Errors.h"
#include "prefixprep/WineRegistry.h"

#include <gtest/gtest.h>

using namespace prefixprep;
using Value = WineRegistry::Value;

namespace {

// FF FE is the byte-order mark of little-endian UTF-16; it has to come before the encoded text.
QByteArray file(const QString& text)
{
    return QByteArray("\xFF\xFE", 2) + WineRegistry::utf16(text);
}

// The text of a registry file's bytes, for readable comparisons.
QString text(const QByteArray& data)
{
    // This is EXPECT and not ASSERT because ASSERT cannot be used in a function that returns a
    // value.
    EXPECT_TRUE(data.startsWith("\xFF\xFE"));
    // The size is in bytes but fromUtf16 counts 16-bit units: 6 bytes less the 2 of the mark make
    // 2 units.
    return QString::fromUtf16(reinterpret_cast<const char16_t*>(data.constData() + 2), (data.size() - 2) / 2);
}

// Only ApplicationError is turned into text; any other exception passes through and fails the
// test. The text "no error" marks a call that did not throw.
QString failure(const std::function<void()>& f)
{
    try {
        f();
    } catch (const ApplicationError& e) {
        return e.message();
    }
    return QStringLiteral("no error");
}

} // namespace

TEST(WineRegistry, NewFileIsTheHeaderOnly)
{
    EXPECT_EQ(WineRegistry().data(), file(QStringLiteral("Windows Registry Editor Version 5.00\r\n")));
    // The length is given because the literal holds a NUL: W is stored as 57 00, low byte first.
    EXPECT_EQ(WineRegistry().data().left(4), QByteArray("\xFF\xFEW\0", 4));
}

TEST(WineRegistry, EveryValueForm)
{
    WineRegistry r;
    // An empty name stands for the key's default value and is written as @. In quoted names and
    // strings a backslash or a quote gets a backslash before it, and a DWORD is padded to eight
    // lower-case hex digits, so 255 becomes 000000ff.
    r.addKey(QStringLiteral("HKEY_CURRENT_USER\\Software\\T"),
             {{QString(), Value::string(QStringLiteral("mac"))},
              {QStringLiteral("n\\a\"me"), Value::string(QStringLiteral("C:\\x \"y\""))},
              {QStringLiteral("d255"), Value::dword(255)},
              {QStringLiteral("d0"), Value::dword(0)},
              {QStringLiteral("dmax"), Value::dword(0xFFFFFFFF)},
              {QStringLiteral("bin"), Value::binary(QByteArray("\x01\xab\xff", 3))},
              {QStringLiteral("nobin"), Value::binary({})},
              {QStringLiteral("exp"), Value::expandableString(QStringLiteral("a"))},
              {QStringLiteral("multi"), Value::strings({QStringLiteral("a"), QStringLiteral("b")})},
              {QStringLiteral("empty"), Value::strings({})},
              {QStringLiteral("one empty"), Value::strings({QString()})},
              {QStringLiteral("astral"), Value::string(QStringLiteral("\U0001F600"))},
              {QStringLiteral("astral exp"), Value::expandableString(QStringLiteral("\U0001F600"))}});
    // A key without values still gets its bracketed line, with one blank line between it and the
    // block before.
    r.addKey(QStringLiteral("HKEY_LOCAL_MACHINE\\Software\\Empty"), {});
    // The hex forms hold UTF-16 bytes with terminators. The list a, b gives 61,00,00,00 and
    // 62,00,00,00, then 00,00 to close the list. An empty list and a list of one empty string both
    // come out as 00,00,00,00, so the file cannot tell them apart. U+1F600 is the pair D83D DE00,
    // hence 3d,d8,00,de.
    EXPECT_EQ(text(r.data()), (QStringLiteral(
        "Windows Registry Editor Version 5.00\r\n\r\n"
        "[HKEY_CURRENT_USER\\Software\\T]\r\n"
        "@=\"mac\"\r\n"
        "\"n\\\\a\\\"me\"=\"C:\\\\x \\\"y\\\"\"\r\n"
        "\"d255\"=dword:000000ff\r\n"
        "\"d0\"=dword:00000000\r\n"
        "\"dmax\"=dword:ffffffff\r\n"
        "\"bin\"=hex:01,ab,ff\r\n"
        "\"nobin\"=hex:\r\n"
        "\"exp\"=hex(2):61,00,00,00\r\n"
        "\"multi\"=hex(7):61,00,00,00,62,00,00,00,00,00\r\n"
        "\"empty\"=hex(7):00,00,00,00\r\n"
        "\"one empty\"=hex(7):00,00,00,00\r\n"
        "\"astral\"=\"\U0001F600\"\r\n"
        "\"astral exp\"=hex(2):3d,d8,00,de,00,00\r\n"
        "\r\n"
        "[HKEY_LOCAL_MACHINE\\Software\\Empty]\r\n")));
    // The astral character is a surrogate pair in the file.
    EXPECT_TRUE(r.data().contains(QByteArray("\x3d\xd8\x00\xde", 4)));
}

TEST(WineRegistry, RefusesWhatWouldBreakALineOrTheKeySyntax)
{
    const QString key = QStringLiteral("HKEY_CURRENT_USER\\Software\\T");
    // A line break or NUL is refused in a key path or a value name, but accepted in a string,
    // which has a hex form to fall back on. A path must start with a complete root name: a longer
    // word such as HKEY_CURRENT_USERX fails, while a root alone passes. A leading minus is refused
    // because in a registry file it deletes the key.
    const struct {
        const char* what;
        QString path;
        QString name;
        QString text;
        bool refused;
    } cases[] = {
        {"line feed in a key", key + QStringLiteral("\nX"), QStringLiteral("n"), QStringLiteral("v"), true},
        {"carriage return in a name", key, QStringLiteral("a\rb"), QStringLiteral("v"), true},
        {"line feed in a name", key, QStringLiteral("a\nb"), QStringLiteral("v"), true},
        {"NUL in a name", key, QString::fromUtf16(u"a\0b", 3), QStringLiteral("v"), true},
        {"line feed in a string (hex form)", key, QStringLiteral("n"), QStringLiteral("a\nb"), false},
        {"NUL in a string (hex form)", key, QStringLiteral("n"), QString::fromUtf16(u"a\0b", 3), false},
        {"key deleting a key", QStringLiteral("-HKEY_CURRENT_USER\\Software"), QStringLiteral("n"), QStringLiteral("v"), true},
        {"key with a leading blank", QStringLiteral(" HKEY_CURRENT_USER\\Software"), QStringLiteral("n"), QStringLiteral("v"), true},
        {"key without a root", QStringLiteral("Software\\T"), QStringLiteral("n"), QStringLiteral("v"), true},
        {"root with a longer word", QStringLiteral("HKEY_CURRENT_USERX\\T"), QStringLiteral("n"), QStringLiteral("v"), true},
        {"empty key", QString(), QStringLiteral("n"), QStringLiteral("v"), true},
        {"root alone", QStringLiteral("HKEY_USERS"), QStringLiteral("n"), QStringLiteral("v"), false},
        {"brackets, quotes, tabs, semicolons", key + QStringLiteral("\\[a]\"; b"), QStringLiteral("=\"@\t;"), QStringLiteral("]\t;\\"), false},
    };
    for (const auto& c : cases) {
        WineRegistry r;
        const QString message = failure([&] { r.addKey(c.path, {{c.name, Value::string(c.text)}}); });
        EXPECT_EQ(message != QStringLiteral("no error"), c.refused) << c.what << ": " << message.toStdString();
        if (c.refused) {
            // A new registry has two lines, the header and an empty one. Still having two after a
            // refusal shows that addKey left nothing half written, not even the key's own line.
            EXPECT_EQ(r.lines().size(), 2) << c.what;
        }
    }
    // Line breaks inside values are kept, in the hex forms: a string that
    // holds one is written as REG_SZ in hex, with its terminator.
    WineRegistry r;
    // The line feed in "a\nb" becomes 0a,00 between the two letters. A string that is a single NUL
    // gives 00,00 for itself and 00,00 for its terminator.
    r.addKey(key, {{QStringLiteral("m"), Value::strings({QStringLiteral("a\nb")})},
                   {QStringLiteral("e"), Value::expandableString(QStringLiteral("x\r\n"))},
                   {QStringLiteral("s"), Value::string(QStringLiteral("a\r\nb"))},
                   {QStringLiteral("z"), Value::string(QString::fromUtf16(u"\0", 1))}});
    // mid(2) skips the header and the blank line after it; the empty string at the end is the line
    // that closes the key's block.
    EXPECT_EQ(r.lines().mid(2), (QStringList{QLatin1Char('[') + key + QLatin1Char(']'),
                                             QStringLiteral("\"m\"=hex(7):61,00,0a,00,62,00,00,00,00,00"),
                                             QStringLiteral("\"e\"=hex(2):78,00,0d,00,0a,00,00,00"),
                                             QStringLiteral("\"s\"=hex(1):61,00,0d,00,0a,00,62,00,00,00"),
                                             QStringLiteral("\"z\"=hex(1):00,00,00,00"),
                                             QString()}));
    // The path is checked even when there are no values to write, and the message repeats it
    // unchanged, line feed included.
    EXPECT_EQ(failure([&] { r.addKey(QStringLiteral("HKCU\\x\n"), {}); }), QStringLiteral("Invalid registry key path: HKCU\\x\n"));
    EXPECT_EQ(failure([&] { r.addKey(key, {{QStringLiteral("a\nb"), Value::string(QStringLiteral("v"))}}); }),
              QStringLiteral("Registry value names cannot hold a line break or NUL: a\nb"));
}

TEST(WineRegistryValue, ComponentTypesAndTexts)
{
    // Blanks around a string belong to the value and are not trimmed.
    EXPECT_EQ(Value::fromComponent(QStringLiteral("REG_SZ"), QStringLiteral(" a ")), Value::string(QStringLiteral(" a ")));
    EXPECT_EQ(Value::fromComponent(QStringLiteral("REG_EXPAND_SZ"), QStringLiteral("%x%")), Value::expandableString(QStringLiteral("%x%")));
    // A row without a number must be refused. Accepted are a lower-case 0x followed by hex digits
    // of either case, or decimal digits with at most one plus, up to 4294967295; 4294967296 and
    // 0x100000000 are the first values past that limit. Blanks are not trimmed here, unlike in
    // REG_BINARY.
    const struct {
        const char* text;
        std::optional<quint32> number;
    } dwords[] = {
        {"0x1F", 31}, {"0x1f", 31}, {"0xFFFFFFFF", 0xFFFFFFFF}, {"42", 42}, {"+7", 7}, {"4294967295", 0xFFFFFFFF},
        {"0X1F", {}}, {"-1", {}}, {"", {}}, {"4294967296", {}}, {"0x", {}}, {"0x100000000", {}}, {" 1", {}},
        {"1 ", {}}, {"0x+1", {}}, {"++1", {}}, {"0x-1", {}}, {"\xd9\xa3", {}},
    };
    for (const auto& d : dwords) {
        // Read as UTF-8 because the last row is not ASCII.
        const QString text = QString::fromUtf8(d.text);
        if (d.number)
            EXPECT_EQ(Value::fromComponent(QStringLiteral("REG_DWORD"), text), Value::dword(*d.number)) << d.text;
        else
            EXPECT_EQ(failure([&] { Value::fromComponent(QStringLiteral("REG_DWORD"), text); }),
                      QStringLiteral("Invalid DWORD value: ") + text) << d.text;
    }
    EXPECT_EQ(Value::fromComponent(QStringLiteral("REG_BINARY"), QStringLiteral("01 ab\nFF\t")), Value::binary(QByteArray("\x01\xab\xff", 3)));
    // White space is dropped before the digits are paired, so "0 1" is the one byte 01 and not two
    // bytes.
    EXPECT_EQ(Value::fromComponent(QStringLiteral("REG_BINARY"), QStringLiteral("0 1")), Value::binary(QByteArray("\x01", 1)));
    EXPECT_EQ(Value::fromComponent(QStringLiteral("REG_BINARY"), QString()), Value::binary({}));
    // An odd number of digits, a comma, a letter past f and a sign are each refused.
    // QByteArray::fromHex on its own would skip characters that are not hex digits, so its result
    // alone cannot show such input.
    for (const char* bad : {"abc", "01,02", "0g", "+f"})
        EXPECT_EQ(failure([&] { Value::fromComponent(QStringLiteral("REG_BINARY"), QString::fromLatin1(bad)); }),
                  QStringLiteral("Invalid binary registry value.")) << bad;
    // Type names are matched with their case, so reg_sz is as unknown as a type that is not
    // supported.
    EXPECT_EQ(failure([] { Value::fromComponent(QStringLiteral("reg_sz"), QString()); }), QStringLiteral("Unsupported registry type: reg_sz"));
    EXPECT_EQ(failure([] { Value::fromComponent(QStringLiteral("REG_QWORD"), QString()); }), QStringLiteral("Unsupported registry type: REG_QWORD"));
}

TEST(WineRegistryValue, MultiStringParsing)
{
    // Commas separate the strings, quotes protect a comma, and a doubled quote inside quotes
    // stands for one: "say ""hi""",x gives say "hi" and x. Quotes may also open in the middle of a
    // string. Empty text gives one empty string rather than an empty list, and a trailing comma
    // adds an empty string.
    const struct {
        QString text;
        QStringList strings;
    } cases[] = {
        {QString(), {QString()}},
        {QStringLiteral("a,b"), {QStringLiteral("a"), QStringLiteral("b")}},
        {QStringLiteral("\"a,b\""), {QStringLiteral("a,b")}},
        {QStringLiteral("\"say \"\"hi\"\"\",x"), {QStringLiteral("say \"hi\""), QStringLiteral("x")}},
        {QStringLiteral(" a , b "), {QStringLiteral(" a "), QStringLiteral(" b ")}},
        {QStringLiteral("a,"), {QStringLiteral("a"), QString()}},
        {QStringLiteral("x\"y\"z"), {QStringLiteral("xyz")}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Value::parseStrings(c.text), c.strings) << c.text.toStdString();
    // The end of the text does not close an open quote; the error passes through fromComponent to
    // the caller.
    EXPECT_EQ(failure([] { Value::fromComponent(QStringLiteral("REG_MULTI_SZ"), QStringLiteral("\"open")); }),
              QStringLiteral("Unterminated quoted registry value."));
}
