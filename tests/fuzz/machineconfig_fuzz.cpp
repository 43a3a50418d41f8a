// libFuzzer target for the framework configuration's edit of machine.config,
// with an encoding check of its own as the oracle. The first byte picks the
// form of the rest: UTF-8 as it is, or UTF-16 little-endian with a
// byte-order mark. A file whose bytes are not wholly that encoding (an
// invalid or incomplete sequence anywhere, the last one included; half a
// unit; half of a surrogate pair) is refused and left as it is; a file that
// is taken is written as a document that reads back and is left as it is by
// a second run. Built by tests/fuzz/build.sh.

#include "prefixprep/FrameworkConfiguration.h"

#include <QDir>
#include <QDomDocument>
#include <QFile>
#include <QTemporaryDir>

#include <cstdio>
#include <cstdlib>

namespace {

bool strictUtf8(const QByteArray& b)
{
    qsizetype i = 0;
    const auto n = b.size();
    while (i < n) {
        const auto c = static_cast<unsigned char>(b[i]);
        int more = 0;
        char32_t cp = 0, least = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            more = 1, cp = c & 0x1F, least = 0x80;
        } else if (c >= 0xE0 && c <= 0xEF) {
            more = 2, cp = c & 0x0F, least = 0x800;
        } else if (c >= 0xF0 && c <= 0xF4) {
            more = 3, cp = c & 0x07, least = 0x10000;
        } else {
            return false;
        }
        if (i + more >= n)
            return false;
        for (int k = 1; k <= more; ++k) {
            const auto d = static_cast<unsigned char>(b[i + k]);
            if ((d & 0xC0) != 0x80)
                return false;
            cp = (cp << 6) | (d & 0x3F);
        }
        if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += more + 1;
    }
    return true;
}

bool strictUtf16le(const QByteArray& b)
{
    if (b.size() % 2)
        return false;
    for (qsizetype i = 2; i < b.size(); i += 2) {
        const char16_t u = char16_t(static_cast<unsigned char>(b[i]) | (static_cast<unsigned char>(b[i + 1]) << 8));
        if (u >= 0xD800 && u <= 0xDBFF) {
            if (i + 3 >= b.size())
                return false;
            const char16_t v = char16_t(static_cast<unsigned char>(b[i + 2]) | (static_cast<unsigned char>(b[i + 3]) << 8));
            if (v < 0xDC00 || v > 0xDFFF)
                return false;
            i += 2;
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
            return false;
        }
    }
    return true;
}

QByteArray readAll(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

[[noreturn]] void fault(const char* what)
{
    std::fprintf(stderr, "oracle: %s\n", what);
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return -1;
    const bool utf16 = data[0] & 1;
    QByteArray bytes(reinterpret_cast<const char*>(data + 1), qsizetype(size - 1));
    if (utf16)
        bytes.prepend("\xFF\xFE");
    else if (bytes.startsWith("\xFF\xFE") || bytes.startsWith("\xFE\xFF") || bytes.contains("encoding") || bytes.size() > 1 && bytes[1] == 0)
        return -1;   // other encodings are not this oracle's
    static QTemporaryDir dir;
    QDir().mkpath(dir.filePath(QStringLiteral("Config")));
    const QString path = dir.filePath(QStringLiteral("Config/machine.config"));
    {
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
            fault("cannot write the input");
        f.write(bytes);
    }
    bool taken = true;
    try {
        prefixprep::FrameworkConfiguration(dir.path()).enableNativeSHA256();
    } catch (...) {
        taken = false;
    }
    const QByteArray written = readAll(path);
    const bool valid = utf16 ? strictUtf16le(bytes) : strictUtf8(bytes);
    if (!taken) {
        if (written != bytes)
            fault("a refused file was changed");
        return 0;
    }
    if (!valid)
        fault("a file that is not wholly in its encoding was taken");
    if (!(utf16 ? strictUtf16le(written) || strictUtf8(written) : strictUtf8(written)))
        fault("the written file is not in an encoding");
    if (!QDomDocument().setContent(written))
        fault("the written file does not read");
    try {
        prefixprep::FrameworkConfiguration(dir.path()).enableNativeSHA256();
    } catch (...) {
        fault("the written file is refused by a second run");
    }
    if (readAll(path) != written)
        fault("a second run changed the file");
    return 0;
}
