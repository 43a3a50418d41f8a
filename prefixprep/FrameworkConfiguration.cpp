#include "prefixprep/FrameworkConfiguration.h"
#include "prefixprep/Errors.h"
#include "prefixprep/Files.h"

#include <QDomDocument>
#include <QDomElement>
#include <QDomProcessingInstruction>
#include <QRegularExpression>
#include <QStringConverter>
#include <QStringDecoder>
#include <QStringEncoder>

#include <optional>

namespace prefixprep {

namespace {

constexpr qint64 kConfigLimit = 16 << 20;

// The first direct child element with the name and an attribute; with a
// value, the attribute must hold exactly that text.
QDomElement firstChildWith(const QDomElement& parent, const QString& name, const QString& attribute,
                           const std::optional<QString>& value = std::nullopt)
{
    for (QDomElement e = parent.firstChildElement(name); !e.isNull(); e = e.nextSiblingElement(name))
        if (e.hasAttribute(attribute) && (!value || e.attribute(attribute) == *value))
            return e;
    return {};
}

// A document parsed from bytes; nothing when they are not well-formed (the
// reason in error). QDomDocument never loads external entities.
struct ParseFailure {
    QString message;
    int line = 0, column = 0;
};
std::optional<QDomDocument> parse(const QByteArray& data, ParseFailure& error)
{
    QDomDocument document;
    if (!document.setContent(data, false, &error.message, &error.line, &error.column))
        return std::nullopt;
    return document;
}

// The serialised form of a document, as text: the XML declaration (if any)
// written by hand with the given data, then the other nodes as QDom writes
// them. (QDom would otherwise look the declared encoding up among its own
// few and complain about every other name.)
QString serialise(const QDomDocument& document, const std::optional<QString>& declaration)
{
    QDomDocument copy = document.cloneNode(true).toDocument();  // QDom nodes are shared, not copied
    const QDomNode first = copy.firstChild();
    if (first.isProcessingInstruction() && first.nodeName() == QLatin1String("xml"))
        copy.removeChild(first);
    QString text = copy.toString(4);
    if (declaration)
        text.prepend(QStringLiteral("<?xml ") + *declaration + QStringLiteral("?>\n"));
    return text;
}

// The data of the document's XML declaration, if it has one.
std::optional<QString> declarationOf(const QDomDocument& document)
{
    const QDomNode first = document.firstChild();
    if (first.isProcessingInstruction() && first.nodeName() == QLatin1String("xml"))
        return first.toProcessingInstruction().data();
    return std::nullopt;
}

const QRegularExpression& encodingDeclaration()
{
    static const QRegularExpression pattern(QStringLiteral("(\\bencoding\\s*=\\s*)([\"'])([^\"']*)\\2"));
    return pattern;
}

// The encoder of the file's encoding, as the reader took it: a byte-order
// mark, or UTF-16/32 without one, wins over the declaration. A byte-order
// mark is written again when the file began with one. Not valid when the
// declared encoding is unknown here.
struct FileEncoding {
    QStringEncoder encoder;
    bool valid = false;
};

FileEncoding encodingOf(const QByteArray& data, const std::optional<QString>& declaration)
{
    static const QByteArray marks[] = {QByteArray("\xEF\xBB\xBF"), QByteArray("\xFF\xFE"), QByteArray("\xFE\xFF")};
    bool byteOrderMark = false;
    for (const QByteArray& mark : marks)
        byteOrderMark = byteOrderMark || data.startsWith(mark);
    const QStringConverter::Flags flags = byteOrderMark ? QStringConverter::Flag::WriteBom : QStringConverter::Flag::Default;
    if (const auto detected = QStringConverter::encodingForData(data, u'<'))
        return {QStringEncoder(*detected, flags), true};
    if (declaration) {
        const QRegularExpressionMatch match = encodingDeclaration().match(*declaration);
        if (match.hasMatch()) {
            QStringEncoder encoder(match.captured(3).toLatin1().constData(), flags);
            const bool valid = encoder.isValid();
            return {std::move(encoder), valid};
        }
    }
    return {QStringEncoder(QStringConverter::Utf8, flags), true};
}

// Where the bytes hold something the encoding the reader took cannot hold
// (a byte above 127 in a file declared "us-ascii", a "~" in "utf-7"): the
// line and column of the first such character. The reader turns those into
// U+FFFD without a word for every encoding but UTF-8; a value changed that
// way must never be written back.
struct EncodingFault {
    qint64 line = 1, column = 1;
};

// The size of the encoding's code unit in bytes: 2 for UTF-16, 4 for
// UTF-32, 1 for the rest.
qsizetype unitSize(std::optional<QStringConverter::Encoding> encoding)
{
    if (!encoding)
        return 1;
    switch (*encoding) {
    case QStringConverter::Utf16:
    case QStringConverter::Utf16LE:
    case QStringConverter::Utf16BE:
        return 2;
    case QStringConverter::Utf32:
    case QStringConverter::Utf32LE:
    case QStringConverter::Utf32BE:
        return 4;
    default:
        return 1;
    }
}

// The index of the first surrogate in the text that is not half of a pair,
// or -1.
qsizetype loneSurrogate(const QString& text)
{
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (c.isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate())
            ++i;
        else if (c.isSurrogate())
            return i;
    }
    return -1;
}

std::optional<EncodingFault> encodingFaultIn(const QByteArray& data, const std::optional<QString>& declaration)
{
    std::optional<QStringConverter::Encoding> known = QStringConverter::encodingForData(data, u'<');
    QByteArray name;
    if (!known && declaration) {
        const QRegularExpressionMatch match = encodingDeclaration().match(*declaration);
        if (match.hasMatch())
            name = match.captured(3).toLatin1();
    }
    if (!known && name.isEmpty())
        known = QStringConverter::Utf8;
    const std::optional<QStringConverter::Encoding> encoding = known ? known : QStringConverter::encodingForName(name.constData());
    auto decoder = [&](QStringConverter::Flags flags) {
        return known ? QStringDecoder(*known, flags) : QStringDecoder(name.constData(), flags);
    };
    // Decoded in one go as the whole text: a sequence cut short at the end
    // (a UTF-8 sequence, half a UTF-16 unit) is as wrong as one mid-file,
    // and so is half of a surrogate pair.
    QStringDecoder whole = decoder(QStringConverter::Flag::Stateless);
    if (!whole.isValid())
        return std::nullopt;  // an encoding unknown here is the reader's to refuse
    const QString decoded = whole.decode(data);  // (decoded when taken as text)
    if (!whole.hasError() && data.size() % unitSize(encoding) == 0 && loneSurrogate(decoded) < 0)
        return std::nullopt;
    // Again a byte at a time, to say where: the character that failed, the
    // first lone surrogate, or the end of the text.
    QStringDecoder stepwise = decoder(QStringConverter::Flag::Default);
    QString read;
    for (qsizetype i = 0; i < data.size() && !stepwise.hasError(); ++i)
        read += QString(stepwise.decode(QByteArrayView(data.constData() + i, 1)));
    bool atEnd = !stepwise.hasError();
    if (const qsizetype lone = loneSurrogate(read); lone >= 0) {
        read.truncate(lone + 1);
        atEnd = false;
    }
    EncodingFault fault;
    for (const QChar c : read) {
        if (c == QLatin1Char('\n')) {
            ++fault.line;
            fault.column = 1;
        } else {
            ++fault.column;
        }
    }
    if (fault.column > 1 && !atEnd)
        --fault.column;  // the character that failed is the last one read
    return fault;
}

// The declaration's data with its encoding named anew (unchanged when it
// names none).
std::optional<QString> declaring(std::optional<QString> declaration, const QString& encoding)
{
    if (declaration) {
        const QRegularExpressionMatch match = encodingDeclaration().match(*declaration);
        if (match.hasMatch())
            declaration->replace(match.capturedStart(3), match.capturedLength(3), encoding);
    }
    return declaration;
}

// Whether bytes parse as a document whose serialised form is text.
bool readsBack(const QByteArray& bytes, const QString& text, ParseFailure& failure)
{
    const std::optional<QDomDocument> again = parse(bytes, failure);
    if (!again)
        return false;
    if (serialise(*again, declarationOf(*again)) == text)
        return true;
    failure = {QStringLiteral("it reads back as another document")};
    return false;
}

// The bytes that replace the file: the document in the encoding it was read
// in or, where that cannot hold everything (or is unknown here), in UTF-8,
// declared so. Either form must read back as the very document that was
// written; otherwise the file is left as it is.
QByteArray rewritten(const QString& path, const QByteArray& original, const QDomDocument& document)
{
    const std::optional<QString> declaration = declarationOf(document);
    FileEncoding encoding = encodingOf(original, declaration);
    ParseFailure failure;
    if (encoding.valid) {
        const QString text = serialise(document, declaration);
        const QByteArray bytes = encoding.encoder.encode(text);
        if (!encoding.encoder.hasError() && readsBack(bytes, text, failure))
            return bytes;
    }
    const QString text = serialise(document, declaring(declaration, QStringLiteral("UTF-8")));
    const QByteArray bytes = text.toUtf8();
    if (readsBack(bytes, text, failure))
        return bytes;
    throw ApplicationError(QStringLiteral("The changed .NET Framework configuration would not read back (%1, line %2, column %3); %4 was left as it is.")
                               .arg(failure.message).arg(failure.line).arg(failure.column).arg(path));
}

} // namespace

void FrameworkConfiguration::enableNativeSHA256() const
{
    const QString path = m_directory + QStringLiteral("/Config/machine.config");
    const QByteArray data = files::read(path, kConfigLimit);

    ParseFailure failure;
    std::optional<QDomDocument> parsed = parse(data, failure);
    if (!parsed)
        throw SystemError::xmlParse(path, failure.message, failure.line, failure.column);
    QDomDocument& document = *parsed;
    if (const std::optional<EncodingFault> fault = encodingFaultIn(data, declarationOf(document)))
        throw SystemError::xmlParse(path, QStringLiteral("Encountered incorrectly encoded content."), fault->line, fault->column);

    QDomElement root = document.documentElement();
    if (root.isNull() || root.tagName() != QLatin1String("configuration"))
        throw ApplicationError(QStringLiteral("The .NET Framework configuration is invalid."));

    bool changed = false;
    auto setAttribute = [&](QDomElement& element, const QString& name, const QString& value) {
        if (element.hasAttribute(name) && element.attribute(name) == value)
            return;
        element.setAttribute(name, value);
        changed = true;
    };

    QDomElement parent = root;
    for (const char* name : {"mscorlib", "cryptographySettings", "cryptoNameMapping", "cryptoClasses"}) {
        QDomElement child = parent.firstChildElement(QString::fromLatin1(name));  // direct children only
        if (child.isNull()) {
            child = document.createElement(QString::fromLatin1(name));
            parent.appendChild(child);
            changed = true;
        }
        parent = child;
    }
    QDomElement cryptoClasses = parent;
    QDomElement cryptoNameMapping = cryptoClasses.parentNode().toElement();

    const QString friendlyName = QStringLiteral("MTGOSHA256");
    QDomElement cryptoClass = firstChildWith(cryptoClasses, QStringLiteral("cryptoClass"), friendlyName);
    if (cryptoClass.isNull()) {
        cryptoClass = document.createElement(QStringLiteral("cryptoClass"));
        cryptoClasses.appendChild(cryptoClass);
        changed = true;
    }
    setAttribute(cryptoClass, friendlyName, classValue);

    for (const char* name : {"SHA256", "System.Security.Cryptography.SHA256"}) {
        const QString entryName = QString::fromLatin1(name);
        QDomElement entry = firstChildWith(cryptoNameMapping, QStringLiteral("nameEntry"), QStringLiteral("name"), entryName);
        if (entry.isNull()) {
            entry = document.createElement(QStringLiteral("nameEntry"));
            cryptoNameMapping.appendChild(entry);
            changed = true;
        }
        setAttribute(entry, QStringLiteral("name"), entryName);
        setAttribute(entry, QStringLiteral("class"), friendlyName);
    }

    if (changed)
        files::writeAtomically(path, rewritten(path, data, document));
}

} // namespace prefixprep
