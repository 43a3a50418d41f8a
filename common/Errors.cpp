/*
 * Builds the texts of the two exception types; both keep a UTF-8 copy as a member because what()
 * returns a pointer into it.
 */
#include "common/Errors.h"

#include <cstring>

namespace common {

// m_utf8 reads the member, as the parameter has been moved from by then; m_message must therefore
// stay declared first.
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

} // namespace common
