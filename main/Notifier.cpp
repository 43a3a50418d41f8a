/*
 * Shows messages as desktop notifications, choosing the route by the permission the notification
 * service reports. post() first asks for the settings and continues in the callback: it delivers
 * when allowed, asks the user when the question is still open, and shows nothing after an earlier
 * denial. A script command steps in when the user refuses at that moment or a delivery fails.
 * Posting and the early permission request do nothing during a render run, whereas the self-test
 * does not check for one.
 */
#include "Notifier.h"
#include "Render/RenderRun.h"

#include "Brand.h"
#include "platform/Notifications.h"
#include "Shell.h"
#include "Text.h"
#include "platform/Tools.h"

#include <QCoreApplication>
#include <QTimer>
#include <QUuid>


namespace Notifier {

namespace {

using platform::NotificationAuthorization;
using platform::NotificationCenter;

QString newIdentifier()
{
    // A new random value for each notification, so one message does not share its identifier with
    // another.
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
}

// Shows the text through the scripting tool; not waited for, not checked.
// Always started from the main thread (every answer of the notification
// service arrives there).
void fallback(const QString& text)
{
    Shell::spawn(platform::toolPath(QStringLiteral("/usr/bin/osascript")),
                 {QStringLiteral("-e"), fallbackScript(text)}, {}, QString(), false);
}

// The callback holds its own copy of the text, because it may run after the caller's string is
// gone. A non-empty error is the sign of failure.
void deliver(const QString& text)
{
    NotificationCenter::current().add(newIdentifier(), Brand::name(), text, [text](const QString& error) {
        if (!error.isEmpty())
            fallback(text);
    });
}

// An AppleScript string's inside: backslashes doubled so that none can
// swallow the closing quote.
QString escaped(QString text)
{
    return text.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
}

} // namespace

QString fallbackScript(const QString& text)
{
    QString body = text;
    // In the body double quotes become single ones, so only backslashes are left to escape.
    body.replace(QLatin1Char('"'), QLatin1Char('\''));
    QString title = Brand::name();
    // Backslashes have to be doubled before the quotes are escaped. The other way round, the
    // backslash put before a quote would be doubled too, and the quote would end the string.
    title = escaped(title).replace(QLatin1Char('"'), QStringLiteral("\\\""));
    return QStringLiteral("display notification \"") + escaped(body) + QStringLiteral("\" with title \"") + title
        + QLatin1Char('"');
}

void requestPermissionIfNeeded()
{
    if (RenderRun::active())
        return;
    NotificationCenter::current().settings([](const platform::NotificationSettings& s) {
        // The answer can be ignored here because post() reads the current status each time.
        if (s.status == NotificationAuthorization::notDetermined)
            NotificationCenter::current().requestAuthorization([](bool, const QString&) {});
    });
}

void post(const QString& text)
{
    if (RenderRun::active())
        return;
    NotificationCenter::current().settings([text](const platform::NotificationSettings& s) {
        switch (s.status) {
        case NotificationAuthorization::authorized:
        case NotificationAuthorization::provisional:
            deliver(text);
            break;
        case NotificationAuthorization::notDetermined:
            // The message waits for the user's answer inside this callback and is then shown by
            // one route or the other.
            NotificationCenter::current().requestAuthorization([text](bool granted, const QString&) {
                if (granted)
                    deliver(text);
                else
                    fallback(text);
            });
            break;
        default:
            break;   // denied (or ephemeral): nothing is shown
        }
    });
}

// Each step starts in the callback of the one before, so the lines print in a fixed order. The
// center is captured by reference and must outlive all the callbacks.
void selfTest(std::function<void()> finish)
{
    NotificationCenter& center = NotificationCenter::current();
    center.settings([&center, finish](const platform::NotificationSettings& s) {
        text::printLine(QStringLiteral("authorization: %1 (0 not asked, 1 denied, 2 allowed, 3 provisional)")
                  .arg(static_cast<int>(s.status)));
        text::printLine(QStringLiteral("alert style: %1 (0 none, 1 banner, 2 alert), alerts: %2, center: %3")
                  .arg(s.alertStyle)
                  .arg(s.alertSetting)
                  .arg(s.notificationCenterSetting));
        center.requestAuthorization([&center, finish](bool granted, const QString& error) {
            text::printLine(QStringLiteral("requestAuthorization: ") + (granted ? QStringLiteral("true") : QStringLiteral("false"))
                  + QLatin1Char(' ') + error);
            // Sent even when permission was refused, so that the service's own error is printed.
            center.add(newIdentifier(), Brand::name(), QStringLiteral("Test notification"),
                       [finish](const QString& addError) {
                           text::printLine(QStringLiteral("add: ") + (addError.isEmpty() ? QStringLiteral("ok") : addError));
                           if (QCoreApplication* app = QCoreApplication::instance())
                               QTimer::singleShot(1000, app, [finish] {
                                   if (finish)
                                       finish();
                                   else
                                       QCoreApplication::exit(0);
                               });
                       });
        });
    });
}

} // namespace Notifier
