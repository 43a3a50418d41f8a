#pragma once
// Registry editor files (version 5.00) for Wine's importer: UTF-16LE with a
// byte-order mark, CRLF line ends. Also reads the typed values that the
// framework's component manifests give as a type name and a text.
//
// Wine's importer skips a line it cannot parse and still succeeds, so
// nothing may break a line: a string holding a line break or NUL is written
// in its hex form, and a key path or value name holding one (which has no
// such form) is refused here (ApplicationError) instead of being written.

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <variant>

namespace prefixprep {

class WineRegistry {
public:
    class Value {
    public:
        enum class Type { string, dword, binary, expandableString, strings };

        static Value string(const QString& text) { return Value(Type::string, text); }
        static Value dword(quint32 number) { Value v(Type::dword); v.m_dword = number; return v; }
        static Value binary(const QByteArray& bytes) { Value v(Type::binary); v.m_bytes = bytes; return v; }
        static Value expandableString(const QString& text) { return Value(Type::expandableString, text); }
        static Value strings(const QStringList& list) { Value v(Type::strings); v.m_strings = list; return v; }

        // A value from a registry type name ("REG_SZ", "REG_DWORD",
        // "REG_BINARY", "REG_EXPAND_SZ", "REG_MULTI_SZ", matched exactly) and
        // its text. Throws ApplicationError for an unknown type or a
        // malformed text.
        static Value fromComponent(const QString& componentType, const QString& value);
        // Splits a REG_MULTI_SZ text at commas outside double quotes.
        static QStringList parseStrings(const QString& text);
        // Bytes as two lower-case hex digits each, joined by commas.
        static QString hex(const QByteArray& bytes);

        Type type() const { return m_type; }
        const QString& text() const { return m_text; }
        quint32 number() const { return m_dword; }
        const QByteArray& bytes() const { return m_bytes; }
        const QStringList& list() const { return m_strings; }

        bool operator==(const Value&) const = default;

    private:
        explicit Value(Type type, QString text = {}) : m_type(type), m_text(std::move(text)) {}
        Type m_type;
        QString m_text;
        quint32 m_dword = 0;
        QByteArray m_bytes;
        QStringList m_strings;
    };

    struct Entry {
        QString name;  // empty: the key's default value
        Value value;
    };

    WineRegistry();

    // Appends one key block. Throws ApplicationError when the key path is
    // not a full path under a registry root, or when the path or a value
    // name holds a line break or NUL.
    void addKey(const QString& path, const QList<Entry>& values);

    const QStringList& lines() const { return m_lines; }
    // FF FE, then the lines joined with CRLF in UTF-16LE.
    QByteArray data() const;

    // A text as UTF-16LE bytes, without byte-order mark or terminator.
    static QByteArray utf16(const QString& text);

private:
    QStringList m_lines;
};

} // namespace prefixprep
