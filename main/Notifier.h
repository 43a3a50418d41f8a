#pragma once
// User notifications titled with the product name.

#include <QString>

namespace Notifier {
void requestPermissionIfNeeded();
void post(const QString& text);
// "--notify-test": prints the four lines and exits one second after the
// notification service answered.
void selfTest();
// The fallback command's AppleScript line, exposed for tests.
QString fallbackScript(const QString& text);
} // namespace Notifier
