/*
 * Reads JSON text into a Json tree and builds JSON text from strings, argument arrays and the
 * process environment. Parsing is recursive descent: parseJson starts a Parser whose single cursor
 * moves forward through the text as value() calls itself for nested elements, and malformed syntax
 * ends in an exception carrying the offset. Writing goes through quote(), which the array and
 * environment builders share, and writeAll() pushes finished bytes to a descriptor. Lookups on the
 * tree don't throw for a missing key or wrong type but yield a null value or the caller's
 * fallback.
 */
#include "tests/kit/fakewine/Json.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <unistd.h>

extern char** environ;

namespace fakewine {

namespace {

// Static lifetime lets operator[] return this by reference, so chained lookups through absent keys
// stay valid.
const Json kNull;

// Holds a reference to the text, so the string must outlive the parser.
struct Parser {
    const std::string& s;
    size_t i = 0;

    [[noreturn]] void fail(const char* what) const
    {
        throw std::runtime_error(std::string("bad JSON: ") + what + " at " + std::to_string(i));
    }
    void ws()
    {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\n' || s[i] == '\r' || s[i] == '\t'))
            ++i;
    }
    // Skips whitespace first, and the cursor stays past it even when the character doesn't match.
    bool take(char c)
    {
        ws();
        if (i < s.size() && s[i] == c) {
            ++i;
            return true;
        }
        return false;
    }
    unsigned hex4()
    {
        // Checking all four digits up front lets the loop index without further bounds tests.
        if (i + 4 > s.size())
            fail("short escape");
        unsigned v = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = s[i++];
            v <<= 4;
            if (c >= '0' && c <= '9') v |= unsigned(c - '0');
            else if (c >= 'a' && c <= 'f') v |= unsigned(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') v |= unsigned(c - 'A' + 10);
            else fail("bad escape");
        }
        return v;
    }
    std::string str()
    {
        if (!take('"'))
            fail("expected string");
        std::string out;
        while (i < s.size() && s[i] != '"') {
            char c = s[i++];
            if (c != '\\') {
                out += c;
                continue;
            }
            if (i >= s.size())
                fail("bad escape");
            c = s[i++];
            switch (c) {
            case 'n': out += '\n'; break;
            case 't': out += '\t'; break;
            case 'r': out += '\r'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'u': {
                unsigned cp = hex4();
                if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < s.size() && s[i] == '\\' && s[i + 1] == 'u') {
                    i += 2;
                    const unsigned lo = hex4();
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                }
                appendUtf8(out, cp);
                break;
            }
            default: out += c;
            }
        }
        if (i >= s.size())
            fail("unterminated string");
        ++i;
        return out;
    }
    Json value()
    {
        ws();
        if (i >= s.size())
            fail("unexpected end");
        Json j;
        const char c = s[i];
        if (c == '{') {
            ++i;
            j.type = Json::Type::object;
            // The empty object must be caught here, because the loop below demands a key straight
            // away; that also makes a comma before the closing brace an error.
            if (take('}'))
                return j;
            do {
                std::string key = str();
                if (!take(':'))
                    fail("expected colon");
                // A repeated key overwrites the earlier value, so the last one wins.
                j.object[key] = value();
            } while (take(','));
            if (!take('}'))
                fail("expected }");
        } else if (c == '[') {
            ++i;
            j.type = Json::Type::array;
            if (take(']'))
                return j;
            do {
                j.array.push_back(value());
            } while (take(','));
            if (!take(']'))
                fail("expected ]");
        } else if (c == '"') {
            j.type = Json::Type::string;
            // The cursor still sits on the opening quote, which str() consumes itself.
            j.string = str();
        } else if (s.compare(i, 4, "true") == 0) {
            i += 4;
            j.type = Json::Type::boolean;
            j.boolean = true;
        } else if (s.compare(i, 5, "false") == 0) {
            i += 5;
            j.type = Json::Type::boolean;
        } else if (s.compare(i, 4, "null") == 0) {
            // A default-constructed Json already stands for null, so only the cursor moves.
            i += 4;
        } else {
            size_t end = i;
            while (end < s.size() && (std::isdigit(static_cast<unsigned char>(s[end])) || s[end] == '-' || s[end] == '+' || s[end] == '.' || s[end] == 'e' || s[end] == 'E'))
                ++end;
            if (end == i)
                fail("unexpected character");
            j.type = Json::Type::number;
            j.number = std::stod(s.substr(i, end - i));
            i = end;
        }
        return j;
    }
};

} // namespace

// Picks the sequence length by range, then puts six bits in each continuation byte: 0x20AC becomes
// E2 82 AC.
void appendUtf8(std::string& out, unsigned cp)
{
    if (cp < 0x80) {
        out += char(cp);
    } else if (cp < 0x800) {
        out += char(0xC0 | (cp >> 6));
        out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += char(0xE0 | (cp >> 12));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    } else {
        out += char(0xF0 | (cp >> 18));
        out += char(0x80 | ((cp >> 12) & 0x3F));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    }
}

const Json& Json::operator[](const std::string& key) const
{
    if (type != Type::object)
        return kNull;
    const auto it = object.find(key);
    return it == object.end() ? kNull : it->second;
}

long long Json::integer(long long fallback) const
{
    // The bound lies just below 2^53, under which a double holds whole numbers exactly; it also
    // keeps the cast in range. Fractions are cut toward zero, so 2.7 gives 2.
    if (type != Type::number || !std::isfinite(number) || std::fabs(number) > 9e15)
        return fallback;
    return static_cast<long long>(number);
}

Json parseJson(const std::string& text)
{
    Parser p{text};
    Json j = p.value();
    p.ws();
    // Only whitespace may follow the top-level value, so "1 2" is rejected.
    if (p.i != text.size())
        p.fail("trailing text");
    return j;
}

std::string quote(const std::string& text)
{
    std::string out = "\"";
    // Unsigned matters: with a signed char, UTF-8 bytes from 0x80 up would be negative and fall
    // into the control-character branch.
    for (const unsigned char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", c);
                out += buf;
            } else {
                out += char(c);
            }
        }
    }
    return out + "\"";
}

std::string stringArray(int count, char* const* strings)
{
    std::string out = "[";
    for (int i = 0; i < count; ++i)
        out += (i ? "," : "") + quote(strings[i]);
    return out + "]";
}

std::string environmentObject()
{
    std::string out = "{";
    bool first = true;
    for (char** e = environ; e && *e; ++e) {
        const char* eq = std::strchr(*e, '=');
        if (!eq)
            continue;
        // Splits at the first equals sign, so A=b=c yields key A and value b=c.
        out += (first ? "" : ",") + quote(std::string(*e, size_t(eq - *e))) + ":" + quote(eq + 1);
        // Cleared only after an entry is written, so skipped ones leave no stray comma.
        first = false;
    }
    return out + "}";
}

// Loops because write() may accept only part of the data. On false, some leading bytes may already
// have gone out; empty data succeeds without a call.
bool writeAll(int fd, const std::string& data)
{
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        // Treating zero as failure keeps the loop from spinning without progress.
        if (n <= 0)
            return false;
        done += size_t(n);
    }
    return true;
}

} // namespace fakewine
