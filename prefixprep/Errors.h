#pragma once
// The tool's errors are the shared ones (common/Errors.h): ApplicationError
// for a failure the tool detects itself, SystemError for one that comes from
// elsewhere (the file system, the JSON reader, a process launch, the
// network). The first one ends the run with one "ERROR " line (errorLine).

#include "common/Errors.h"

#include <QString>

#include <exception>

namespace prefixprep {

using common::ApplicationError;
using common::SystemError;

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
