#pragma once
// User notifications titled with the product name.

#include <QString>

#include <functional>

namespace Notifier {
void requestPermissionIfNeeded();
void post(const QString& text);
// "--notify-test": prints the four lines and exits (status 0) one second
// after the notification service answered the test notification; finish,
// when given, is called then instead of exiting.
void selfTest(std::function<void()> finish = {});
// The fallback command's AppleScript line, exposed for tests.
QString fallbackScript(const QString& text);
} // namespace Notifier
