/*
 * Turns a caught exception into text for the user. Both public functions rethrow the pointer they
 * get and let the catch clauses sort it by type, so it must not be null. errorLine formats the
 * tool's own errors itself and leaves the others to errorDescription.
 */
#include "prefixprep/Errors.h"

namespace prefixprep {

QString quotedLiteral(const QString& text)
{
    QString out;
    out.reserve(text.size() + 2);
    out += QLatin1Char('"');
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        switch (u) {
        case u'\\': out += QStringLiteral("\\\\"); break;
        case u'"': out += QStringLiteral("\\\""); break;
        case u'\'': out += QStringLiteral("\\'"); break;
        case u'\0': out += QStringLiteral("\\0"); break;
        case u'\t': out += QStringLiteral("\\t"); break;
        case u'\n': out += QStringLiteral("\\n"); break;
        case u'\r': out += QStringLiteral("\\r"); break;
        default:
            if (u < 0x20 || u == 0x7f)
                out += QStringLiteral("\\u{") + QString::number(int(u), 16).toUpper().rightJustified(2, QLatin1Char('0')) + QLatin1Char('}');
            else
                out += c;
        }
    }
    out += QLatin1Char('"');
    return out;
}

namespace {

// Replaces one character by one space, so a carriage return with a line feed leaves two spaces.
QString oneLine(QString text)
{
    for (QChar& c : text)
        if (c == QLatin1Char('\n') || c == QLatin1Char('\r') || c == QChar(0x2028) || c == QChar(0x2029) || c == QChar(0x85))
            c = QLatin1Char(' ');
    return text;
}

} // namespace

QString errorDescription(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const ApplicationError& e) {
        // Line breaks stay in this message; errorLine escapes line feeds and carriage returns
        // through quotedLiteral instead.
        return e.message();
    } catch (const SystemError& e) {
        return oneLine(e.description());
    } catch (const std::exception& e) {
        return oneLine(QString::fromUtf8(e.what()));
    } catch (...) {
        return QStringLiteral("unknown error");
    }
}

QString errorLine(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const ApplicationError& e) {
        return QStringLiteral("ApplicationError(message: ") + quotedLiteral(e.message()) + QLatin1Char(')');
    } catch (...) {
        // ApplicationError has been caught above, so errorDescription only returns flattened or
        // fixed text here.
        return errorDescription(std::current_exception());
    }
}

} // namespace prefixprep
