/*
 * Builds a registry file in memory. The constructor puts down the header, each addKey appends one
 * block of lines to m_lines, and data() encodes all lines as UTF-16LE in the order they were
 * added. Value::fromComponent prepares entries by turning a component manifest's type name and
 * text into a typed value. Input that cannot be represented raises an ApplicationError.
 */
#include "prefixprep/WineRegistry.h"
#include "prefixprep/Errors.h"

#include <cctype>
#include <charconv>

namespace prefixprep {

namespace {

// Backslashes must be doubled before quotes are handled; in the other order, the backslash added
// before each quote would be doubled as well. C:\a "b" becomes C:\\a \"b\".
QString escaped(const QString& text)
{
    QString out = text;
    out.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
    out.replace(QLatin1Char('"'), QStringLiteral("\\\""));
    return out;
}

bool breaksLine(const QString& text)
{
    for (const QChar c : text)
        if (c == QLatin1Char('\n') || c == QLatin1Char('\r') || c == QChar(0))
            return true;
    return false;
}

// The roots Wine's importer knows; a key line must begin with one of them.
bool hasRegistryRoot(const QString& path)
{
    static const char* const roots[] = {"HKEY_LOCAL_MACHINE", "HKEY_CURRENT_USER", "HKEY_CLASSES_ROOT",
                                        "HKEY_USERS", "HKEY_CURRENT_CONFIG", "HKEY_DYN_DATA"};
    for (const char* root : roots) {
        const QLatin1String r(root);
        // The root must be the whole path or be followed by a backslash, so "HKEY_USERSX" does not
        // pass as HKEY_USERS. A path with a leading "-", the form that deletes a key, is refused
        // too.
        if (path.startsWith(r, Qt::CaseInsensitive)
            && (path.size() == r.size() || path.at(r.size()) == QLatin1Char('\\')))
            return true;
    }
    return false;
}

// Names have no hex form to fall back on as string values do, so a line break in one is an error.
void checkText(const QString& text, const QString& what)
{
    if (breaksLine(text))
        throw ApplicationError(QStringLiteral("Registry %1 cannot hold a line break or NUL: %2").arg(what, text));
}

// Accepts decimal digits with an optional "+", or hex digits after a lower-case "0x": "16", "+16"
// and "0x10" all give 16. Signs such as "-1", surrounding spaces and an empty text are refused.
bool parseDword(const QString& text, quint32& out)
{
    const QByteArray bytes = text.toLatin1();
    if (bytes.size() != text.size() || bytes.isEmpty())
        return false;
    const char* begin = bytes.constData();
    const char* end = begin + bytes.size();
    if (bytes.startsWith("0x")) {
        begin += 2;
        if (begin == end)
            return false;
        for (const char* p = begin; p != end; ++p)
            if (!std::isxdigit(static_cast<unsigned char>(*p)))
                return false;
        const auto [ptr, ec] = std::from_chars(begin, end, out, 16);
        return ec == std::errc() && ptr == end;
    }
    if (*begin == '+')
        ++begin;
    if (begin == end)
        return false;
    for (const char* p = begin; p != end; ++p)
        if (*p < '0' || *p > '9')
            return false;
    const auto [ptr, ec] = std::from_chars(begin, end, out, 10);
    // from_chars reports an overflow through ec, so 4294967295 is accepted and 4294967296 is not.
    return ec == std::errc() && ptr == end;
}

// Returns -1 for anything but an ASCII hex digit; digits of other scripts do not count.
int hexDigit(QChar c)
{
    const char16_t u = c.unicode();
    if (u >= '0' && u <= '9')
        return u - '0';
    if (u >= 'a' && u <= 'f')
        return u - 'a' + 10;
    if (u >= 'A' && u <= 'F')
        return u - 'A' + 10;
    return -1;
}

} // namespace

WineRegistry::WineRegistry()
    : m_lines{QStringLiteral("Windows Registry Editor Version 5.00"), QString()}
{
}

// The block is built separately and joined to m_lines at the end, so an exception over one value
// leaves the registry without a partial key.
void WineRegistry::addKey(const QString& path, const QList<Entry>& values)
{
    if (breaksLine(path) || !hasRegistryRoot(path))
        throw ApplicationError(QStringLiteral("Invalid registry key path: ") + path);
    QStringList block;
    block << QLatin1Char('[') + path + QLatin1Char(']');
    for (const Entry& entry : values) {
        checkText(entry.name, QStringLiteral("value names"));
        // An empty name means the key's default value, which the format writes as an unquoted @.
        QString line = entry.name.isEmpty() ? QStringLiteral("@") : QLatin1Char('"') + escaped(entry.name) + QLatin1Char('"');
        line += QLatin1Char('=');
        const Value& v = entry.value;
        switch (v.type()) {
        case Value::Type::string:
            // A text that would break the line goes in the hex form of
            // REG_SZ, as the registry editor exports it: UTF-16LE with
            // its terminating NUL.
            if (breaksLine(v.text()))
                line += QStringLiteral("hex(1):") + Value::hex(utf16(v.text() + QChar(0)));
            else
                line += QLatin1Char('"') + escaped(v.text()) + QLatin1Char('"');
            break;
        case Value::Type::dword:
            // Padded to eight hex digits: 255 becomes dword:000000ff.
            line += QStringLiteral("dword:%1").arg(v.number(), 8, 16, QLatin1Char('0'));
            break;
        case Value::Type::binary:
            line += QStringLiteral("hex:") + Value::hex(v.bytes());
            break;
        case Value::Type::expandableString:
            // This type has no quoted form, so even plain text goes out as bytes with its NUL: "A"
            // gives hex(2):41,00,00,00.
            line += QStringLiteral("hex(2):") + Value::hex(utf16(v.text() + QChar(0)));
            break;
        case Value::Type::strings:
            // One NUL separates the strings, one ends the last and one more ends the list: "a" and
            // "b" become a, NUL, b, NUL, NUL.
            line += QStringLiteral("hex(7):") + Value::hex(utf16(v.list().join(QChar(0)) + QChar(0) + QChar(0)));
            break;
        }
        block << line;
    }
    block << QString();
    m_lines += block;
}

namespace {

// The bytes are split by hand, low one first, so the result does not depend on the host's byte
// order. Characters outside the basic plane pass through as their two surrogates.
void appendUtf16(QByteArray& out, const QString& text)
{
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        out.append(char(u & 0xFF));
        out.append(char(u >> 8));
    }
}

} // namespace

QByteArray WineRegistry::data() const
{
    // Written line by line into one buffer: a framework's registry has
    // thousands of lines.
    qsizetype size = 2;
    // Two bytes for each UTF-16 unit and four for the line break; together with the byte order
    // mark this slightly overestimates, as the last line gets no break.
    for (const QString& line : m_lines)
        size += 2 * (line.size() + 2);
    QByteArray out;
    out.reserve(size);
    out.append("\xFF\xFE", 2);
    for (qsizetype i = 0; i < m_lines.size(); ++i) {
        // Breaks go only between lines. Since the last line is an empty one, the data still ends
        // with a break. The length is given because the literal contains NULs.
        if (i > 0)
            out.append("\r\0\n\0", 4);
        appendUtf16(out, m_lines[i]);
    }
    return out;
}

// Adds neither a byte order mark nor a terminator; callers append the NULs their value type needs.
QByteArray WineRegistry::utf16(const QString& text)
{
    QByteArray out;
    out.reserve(text.size() * 2);
    appendUtf16(out, text);
    return out;
}

QString WineRegistry::Value::hex(const QByteArray& bytes)
{
    static const char digits[] = "0123456789abcdef";
    QString out;
    out.reserve(bytes.size() * 3);
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        if (i)
            out += QLatin1Char(',');
        // Made unsigned first, because a negative char would give a negative index into the
        // digits.
        const auto b = static_cast<unsigned char>(bytes[i]);
        out += QLatin1Char(digits[b >> 4]);
        out += QLatin1Char(digits[b & 15]);
    }
    return out;
}

// Type names must match exactly, and an unknown one is an error, so no value is silently dropped.
WineRegistry::Value WineRegistry::Value::fromComponent(const QString& componentType, const QString& value)
{
    if (componentType == QLatin1String("REG_SZ"))
        return string(value);
    if (componentType == QLatin1String("REG_DWORD")) {
        quint32 number = 0;
        if (!parseDword(value, number))
            throw ApplicationError(QStringLiteral("Invalid DWORD value: ") + value);
        return dword(number);
    }
    if (componentType == QLatin1String("REG_BINARY")) {
        QString digits;
        // White space may separate or wrap the digits, so it is removed before they are paired.
        for (const QChar c : value)
            if (!c.isSpace())
                digits += c;
        // An even count guarantees that digits[i + 1] exists in the loop below. No digits at all
        // give an empty binary value.
        if (digits.size() % 2)
            throw ApplicationError(QStringLiteral("Invalid binary registry value."));
        QByteArray bytes;
        for (qsizetype i = 0; i < digits.size(); i += 2) {
            const int hi = hexDigit(digits[i]);
            const int lo = hexDigit(digits[i + 1]);
            if (hi < 0 || lo < 0)
                throw ApplicationError(QStringLiteral("Invalid binary registry value."));
            bytes.append(char(hi * 16 + lo));
        }
        return binary(bytes);
    }
    if (componentType == QLatin1String("REG_EXPAND_SZ"))
        return expandableString(value);
    if (componentType == QLatin1String("REG_MULTI_SZ"))
        return strings(parseStrings(value));
    throw ApplicationError(QStringLiteral("Unsupported registry type: ") + componentType);
}

// Splits at commas outside quotes. The input "a,b","say ""hi""" yields two strings: a,b and say
// "hi". Spaces around a comma are kept as part of the strings.
QStringList WineRegistry::Value::parseStrings(const QString& text)
{
    QStringList result;
    QString current;
    bool inQuotes = false;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (c == QLatin1Char('"')) {
            // Inside quotes a doubled quote stands for one literal quote, and both characters are
            // consumed; a single one closes the quoted part.
            if (inQuotes && i + 1 < text.size() && text[i + 1] == QLatin1Char('"')) {
                current += QLatin1Char('"');
                ++i;
            } else {
                inQuotes = !inQuotes;
            }
        } else if (c == QLatin1Char(',') && !inQuotes) {
            result << current;
            current.clear();
        } else {
            current += c;
        }
    }
    if (inQuotes)
        throw ApplicationError(QStringLiteral("Unterminated quoted registry value."));
    // The last string has no comma after it, so it is added here. An empty text therefore gives
    // one empty string, and "a," gives "a" and an empty one.
    result << current;
    return result;
}

} // namespace prefixprep
