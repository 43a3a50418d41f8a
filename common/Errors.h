#pragma once
// The errors of the shared pieces. ApplicationError carries a fixed English
// sentence for a failure detected here (a download that is not the agreed
// file); SystemError carries the description of a failure that comes from
// elsewhere (the file system, the network, a parser). Both programs show
// them as they are; prefixprep prints them on its "ERROR " line.

#include <QString>

#include <exception>
#include <string>

namespace common {

class ApplicationError : public std::exception {
public:
    explicit ApplicationError(QString message);
    const QString& message() const { return m_message; }
    // The description for display is the message itself.
    QString errorDescription() const { return m_message; }
    const char* what() const noexcept override { return m_utf8.c_str(); }

private:
    QString m_message;
    std::string m_utf8;
};

class SystemError : public std::exception {
public:
    explicit SystemError(QString description, int errorNumber = 0);
    // "<what> <path>: <strerror>" for an operating-system error number.
    static SystemError fromErrno(int errorNumber, const QString& what, const QString& path = QString());
    // "Could not parse <path>: <message> (line L, column C)."
    static SystemError xmlParse(const QString& path, const QString& message, qint64 line, qint64 column);
    const QString& description() const { return m_description; }
    int errorNumber() const { return m_errno; }
    const char* what() const noexcept override { return m_utf8.c_str(); }

private:
    QString m_description;
    int m_errno = 0;
    std::string m_utf8;
};

} // namespace common
