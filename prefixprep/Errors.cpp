#include "prefixprep/Errors.h"

#include <cstring>

namespace prefixprep {

ApplicationError::ApplicationError(QString message)
    : m_message(std::move(message))
    , m_utf8(m_message.toStdString())
{
}

SystemError::SystemError(QString description, int errorNumber)
    : m_description(std::move(description))
    , m_errno(errorNumber)
    , m_utf8(m_description.toStdString())
{
}

SystemError SystemError::fromErrno(int errorNumber, const QString& what, const QString& path)
{
    QString text = what;
    if (!path.isEmpty())
        text += QLatin1Char(' ') + path;
    text += QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(errorNumber));
    return SystemError(text, errorNumber);
}

SystemError SystemError::xmlParse(const QString& path, const QString& message, qint64 line, qint64 column)
{
    return SystemError(QStringLiteral("Could not parse %1: %2 (line %3, column %4).").arg(path, message).arg(line).arg(column));
}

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
        return errorDescription(std::current_exception());
    }
}

} // namespace prefixprep
