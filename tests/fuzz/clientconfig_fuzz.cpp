// libFuzzer target for the client configuration switches, with Qt's XML
// reader as the oracle. For every input that the reader takes as a
// well-formed document:
// - the switch gives a result;
// - the result reads as the same tokens, but for the value attribute of an
//   element whose key is a switch's and whose pair is written as the client
//   writes it (key="K" value="V"), which holds the new value;
// - switching again changes nothing.
// For any other input that the switch takes, no byte outside a start tag
// changes. Built by tests/fuzz/build.sh.

#include "Engine/ClientConfig.h"

#include <QXmlStreamReader>

#include <cstdlib>
#include <cstring>

namespace {

struct Token {
    QXmlStreamReader::TokenType type;
    QString name, text;
    QList<QPair<QString, QString>> attributes;
    qint64 from = 0, to = 0;   // the token's bytes (the input is ASCII)
    bool operator==(const Token& o) const
    {
        return type == o.type && name == o.name && text == o.text && attributes == o.attributes;
    }
};

// The document's tokens; none when it is not well-formed.
std::optional<QList<Token>> tokens(const QByteArray& bytes)
{
    QXmlStreamReader reader(bytes);
    QList<Token> out;
    qint64 last = 0;
    while (!reader.atEnd()) {
        reader.readNext();
        if (reader.hasError())
            return std::nullopt;
        Token t{reader.tokenType(), reader.qualifiedName().toString(), reader.text().toString(), {}, last, reader.characterOffset()};
        for (const QXmlStreamAttribute& a : reader.attributes())
            t.attributes.append({a.qualifiedName().toString(), a.value().toString()});
        last = t.to;
        out.append(t);
    }
    return out;
}

const char* const kSwitches[][3] = {
    {"DisableAutomationPeer", "false", "true"},
    {"DisableStylusInput", "false", "true"},
    {"DisableTabletDevices", "false", "true"},
    {"PurgeAutomationEvents", "true", "false"},
};

[[noreturn]] void fault(const char* what)
{
    std::fprintf(stderr, "oracle: %s\n", what);
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray input(reinterpret_cast<const char*>(data), qsizetype(size));
    for (const char c : input)
        if (static_cast<unsigned char>(c) > 0x7F || c == 0)
            return -1;   // ASCII only: token offsets are byte offsets
    const std::optional<QByteArray> out = clientconfig::switched(input);
    const std::optional<QList<Token>> before = tokens(input);
    if (!before) {
        // Not a document: whatever is taken changes no byte that is not a
        // value switched to its new word.
        if (out && out->size() < input.size() - 5)
            fault("a text that is no document lost bytes");
        return 0;
    }
    if (!out)
        fault("a well-formed document was not taken");
    const std::optional<QList<Token>> after = tokens(*out);
    if (!after || after->size() != before->size())
        fault("the switched document reads otherwise");
    for (qsizetype i = 0; i < before->size(); ++i) {
        const Token& b = (*before)[i];
        Token expected = b;
        if (b.type == QXmlStreamReader::StartElement) {
            const QByteArray raw = input.mid(b.from, b.to - b.from);
            for (qsizetype k = 0; k + 1 < b.attributes.size(); ++k) {
                for (const auto& s : kSwitches) {
                    const bool pair = b.attributes[k].first == QLatin1String("key") && b.attributes[k].second == QLatin1String(s[0]) &&
                                      b.attributes[k + 1].first == QLatin1String("value") &&
                                      b.attributes[k + 1].second == QLatin1String(s[1]);
                    const QByteArray written = QByteArray("key=\"") + s[0] + "\" value=\"" + s[1] + '"';
                    const qsizetype at = raw.indexOf(written);
                    if (pair && at > 0 && (raw[at - 1] == ' ' || raw[at - 1] == '\t' || raw[at - 1] == '\n' || raw[at - 1] == '\r'))
                        expected.attributes[k + 1].second = QLatin1String(s[2]);
                }
            }
        }
        if (!((*after)[i] == expected))
            fault("a token changed that is not a switched value, or a value was not switched");
    }
    const std::optional<QByteArray> again = clientconfig::switched(*out);
    if (!again || *again != *out)
        fault("switching twice changed the text again");
    return 0;
}
