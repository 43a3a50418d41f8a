#pragma once
// The notification service: its permission state, the permission request
// and delivering one notification. On this machine notifications go to
// org.freedesktop.Notifications on the session bus, which has no permission
// model: its state is always "authorized" and a request is always granted;
// delivery fails (and the caller falls back) when the bus or the service is
// missing. CORVELLE_NOTIFY_STANDIN names a file that scripts every answer
// instead and records every call (see TestSwitches.h).
//
// Every answer arrives later, on the main thread, never inside the call.

#include <QString>

#include <functional>

namespace platform {

// Numbered as the Mac's notification centre numbers them.
enum class NotificationAuthorization { notDetermined = 0, denied = 1, authorized = 2, provisional = 3, ephemeral = 4 };

struct NotificationSettings {
    NotificationAuthorization status = NotificationAuthorization::notDetermined;
    int alertStyle = 0;                  // 0 none, 1 banner, 2 alert
    int alertSetting = 0;                // 0 not supported, 1 disabled, 2 enabled
    int notificationCenterSetting = 0;   // likewise
};

class NotificationCenter {
public:
    virtual ~NotificationCenter() = default;
    // The service in force (the stand-in when CORVELLE_NOTIFY_STANDIN is set).
    static NotificationCenter& current();

    virtual void settings(std::function<void(NotificationSettings)> done) = 0;
    // Alerts and sounds. error: empty when there was none.
    virtual void requestAuthorization(std::function<void(bool granted, QString error)> done) = 0;
    // Shows one notification at once. error: empty when it was handed over.
    virtual void add(const QString& identifier, const QString& title, const QString& body,
                     std::function<void(QString error)> done) = 0;
};

} // namespace platform
