#pragma once
// The tool's errors. ApplicationError carries a fixed English sentence for a
// failure the tool detects itself; SystemError carries the description of a
// failure that comes from elsewhere (the file system, the JSON reader, a
// process launch, the network). The first one ends the run with one
// "ERROR " line (errorLine).

#include <QString>

#include <exception>
#include <string>

namespace prefixprep {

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

// A text as a quoted literal: double quotes around it; backslash, double
// quote, apostrophe, NUL, tab, line feed and carriage return escaped with a
// backslash; other control characters as \u{XX}; the rest as it is.
QString quotedLiteral(const QString& text);

// The description of a failure for display: the message of the tool's own
// errors, the description of others.
QString errorDescription(std::exception_ptr error);

// The text after "ERROR " for a failure: ApplicationError(message: "...")
// for the tool's own errors, the description (always on one line) for others.
QString errorLine(std::exception_ptr error);

} // namespace prefixprep
