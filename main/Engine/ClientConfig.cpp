#include "Engine/ClientConfig.h"

#include <cstring>
#include <vector>

namespace clientconfig {

namespace {

struct Switch {
    QByteArray key;
    QByteArray from;   // the value switched
    QByteArray to;     // its new value
};

const Switch kSwitches[] = {
    {"DisableAutomationPeer", "false", "true"},
    {"DisableStylusInput", "false", "true"},
    {"DisableTabletDevices", "false", "true"},
    {"PurgeAutomationEvents", "true", "false"},
};

bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// One attribute of a start tag: where its name and its value (between the
// quotes) stand in the text.
struct Attribute {
    qsizetype nameFrom = 0;
    qsizetype nameTo = 0;
    qsizetype valueFrom = 0;
    qsizetype valueTo = 0;   // the closing quote
};

class Scanner {
public:
    explicit Scanner(const QByteArray& text) : m_text(text), m_n(text.size()) {}

    bool startsAt(qsizetype at, const char* what) const
    {
        const auto length = qsizetype(std::strlen(what));
        return at >= 0 && at + length <= m_n && std::memcmp(m_text.constData() + at, what, size_t(length)) == 0;
    }

    // The position just after the closing text, or -1.
    qsizetype after(qsizetype from, const char* closing) const
    {
        const qsizetype at = m_text.indexOf(closing, from);
        return at < 0 ? at : at + qsizetype(std::strlen(closing));
    }

    // The position just after a quoted literal that opens at `at`, or -1.
    qsizetype afterLiteral(qsizetype at) const
    {
        const qsizetype close = m_text.indexOf(m_text[at], at + 1);
        return close < 0 ? close : close + 1;
    }

    // The position just after a markup declaration of the internal subset
    // (<!ELEMENT, <!ATTLIST, <!ENTITY, <!NOTATION) that opens at `at`: its
    // closing bracket outside the quoted literals. -1 when it is left open.
    qsizetype afterMarkupDeclaration(qsizetype at) const
    {
        qsizetype i = at + 2;
        while (i < m_n) {
            const char c = m_text[i];
            if (c == '"' || c == '\'') {
                i = afterLiteral(i);
                if (i < 0)
                    return -1;
                continue;
            }
            if (c == '<')
                return -1;   // no markup inside a declaration
            if (c == '>')
                return i + 1;
            ++i;
        }
        return -1;
    }

    // The position just after the document type declaration that opens at
    // `at` ("<!DOCTYPE"), or -1. Outside the internal subset only the
    // quoted system and public literals can hide a bracket; inside it,
    // processing instructions and comments run to their own ends whatever
    // they hold (quotes, brackets, "<!--" in a processing instruction), and
    // markup declarations to their closing bracket outside their literals.
    qsizetype afterDocumentType(qsizetype at) const
    {
        qsizetype i = at + 9;
        bool subset = false;
        while (i < m_n) {
            const char c = m_text[i];
            if (subset) {
                if (c == ']') {
                    subset = false;
                    ++i;
                } else if (startsAt(i, "<?")) {
                    i = after(i + 2, "?>");
                } else if (startsAt(i, "<!--")) {
                    i = after(i + 4, "-->");
                } else if (startsAt(i, "<!")) {
                    i = afterMarkupDeclaration(i);
                } else if (c == '<' || c == '"' || c == '\'') {
                    return -1;   // nothing else of the subset holds these
                } else {
                    ++i;   // white space and parameter-entity references
                }
                if (i < 0)
                    return -1;
                continue;
            }
            if (c == '"' || c == '\'') {
                i = afterLiteral(i);
                if (i < 0)
                    return -1;
            } else if (c == '[') {
                subset = true;
                ++i;
            } else if (c == '>') {
                return i + 1;
            } else if (c == '<') {
                return -1;
            } else {
                ++i;
            }
        }
        return -1;
    }

private:
    const QByteArray& m_text;
    const qsizetype m_n;
};

} // namespace

std::optional<QByteArray> switched(const QByteArray& text)
{
    struct Edit {
        qsizetype from;
        qsizetype to;
        QByteArray value;
    };
    std::vector<Edit> edits;
    const qsizetype n = text.size();
    const Scanner scan(text);
    qsizetype pos = 0;
    while (pos < n) {
        const qsizetype open = text.indexOf('<', pos);
        if (open < 0)
            break;
        if (scan.startsAt(open, "<!--")) {
            pos = scan.after(open + 4, "-->");
        } else if (scan.startsAt(open, "<![CDATA[")) {
            pos = scan.after(open + 9, "]]>");
        } else if (scan.startsAt(open, "<?")) {
            pos = scan.after(open + 2, "?>");
        } else if (scan.startsAt(open, "<!DOCTYPE")) {
            pos = scan.afterDocumentType(open);
        } else if (scan.startsAt(open, "<!")) {
            return std::nullopt;   // no other declaration belongs in a document
        } else if (scan.startsAt(open, "</")) {
            pos = scan.after(open + 2, ">");
        } else {
            // A start tag: its name, then its attributes.
            qsizetype i = open + 1;
            while (i < n && !isSpace(text[i]) && text[i] != '>' && text[i] != '/')
                ++i;
            if (i == open + 1)
                return std::nullopt;
            std::vector<Attribute> attributes;
            for (;;) {
                while (i < n && isSpace(text[i]))
                    ++i;
                if (i >= n)
                    return std::nullopt;
                if (text[i] == '>') {
                    ++i;
                    break;
                }
                if (text[i] == '/') {
                    if (i + 1 >= n || text[i + 1] != '>')
                        return std::nullopt;
                    i += 2;
                    break;
                }
                Attribute a;
                a.nameFrom = i;
                while (i < n && !isSpace(text[i]) && text[i] != '=' && text[i] != '>' && text[i] != '/')
                    ++i;
                a.nameTo = i;
                while (i < n && isSpace(text[i]))
                    ++i;
                if (a.nameTo == a.nameFrom || i >= n || text[i] != '=')
                    return std::nullopt;
                ++i;
                while (i < n && isSpace(text[i]))
                    ++i;
                if (i >= n || (text[i] != '"' && text[i] != '\''))
                    return std::nullopt;
                a.valueFrom = i + 1;
                a.valueTo = text.indexOf(text[i], a.valueFrom);
                if (a.valueTo < 0)
                    return std::nullopt;
                i = a.valueTo + 1;
                attributes.push_back(a);
            }
            for (size_t k = 0; k + 1 < attributes.size(); ++k) {
                const Attribute& key = attributes[k];
                const Attribute& value = attributes[k + 1];
                const QByteArray written = text.mid(key.nameFrom, value.valueTo + 1 - key.nameFrom);
                for (const Switch& s : kSwitches) {
                    if (written == "key=\"" + s.key + "\" value=\"" + s.from + '"')
                        edits.push_back({value.valueFrom, value.valueTo, s.to});
                }
            }
            pos = i;
        }
        if (pos < 0)
            return std::nullopt;
    }
    QByteArray out = text;
    for (auto e = edits.rbegin(); e != edits.rend(); ++e)
        out.replace(e->from, e->to - e->from, e->value);
    return out;
}

} // namespace clientconfig
