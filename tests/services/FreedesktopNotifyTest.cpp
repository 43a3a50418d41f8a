// Notifications through a real session bus (a private dbus-daemon) to a
// notification service of our own.

#include "tests/services/ServicesFixture.h"

#include "platform/Notifications.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>

using namespace services;

namespace {

// Stands in for the desktop's notification service. Q_CLASSINFO sets the interface name under
// which the slots appear on the bus, and the slots' parameter types make up the D-Bus signature,
// so changing one stops the calls from matching. A test sets capabilities before a call and reads
// shown after it. Because Q_OBJECT is used in a .cpp, the .moc file has to be included at the end.
class FakeNotifications : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
    QStringList capabilities;
    struct Shown {
        QString app, summary, body;
    };
    QList<Shown> shown;

public Q_SLOTS:
    QStringList GetCapabilities() { return capabilities; }
    uint Notify(const QString& app, uint, const QString&, const QString& summary, const QString& body,
                const QStringList&, const QVariantMap&, int)
    {
        shown.append({app, summary, body});
        // Counted after the append, so ids start at 1 and 0 is never handed out.
        return static_cast<uint>(shown.size());
    }
};

// Sends one notification and waits for its answer. An empty result means delivered, other text is
// the error, and "<no answer>" means the callback never ran. EXPECT is used because ASSERT can't
// return from a function that has a result.
QString addAndWait(const QString& body)
{
    std::optional<QString> error;
    platform::NotificationCenter::current().add(QStringLiteral("ID"), QStringLiteral("Corvelle"), body,
                                                [&](const QString& e) { error = e; });
    EXPECT_TRUE(waitFor([&] { return error.has_value(); }));
    return error.value_or(QStringLiteral("<no answer>"));
}

} // namespace

TEST(FreedesktopNotifications, GoToTheServiceEscapedWhereItReadsMarkup)
{
    PrivateSessionBus bus;
    if (!bus.ok())
        GTEST_SKIP() << "no dbus-daemon";

    FakeNotifications service;
    // A named connection of its own, so that the service is a separate peer and the calls really
    // cross the bus.
    QDBusConnection serverSide = QDBusConnection::connectToBus(bus.address(), QStringLiteral("fake-server"));
    ASSERT_TRUE(serverSide.isConnected());
    // The object is registered before the name, so whoever finds the service by name also finds
    // something that answers.
    ASSERT_TRUE(serverSide.registerObject(QStringLiteral("/org/freedesktop/Notifications"), &service,
                                          QDBusConnection::ExportAllSlots));
    ASSERT_TRUE(serverSide.registerService(QStringLiteral("org.freedesktop.Notifications")));

    std::optional<platform::NotificationSettings> settings;
    platform::NotificationCenter::current().settings([&](const platform::NotificationSettings& s) { settings = s; });
    EXPECT_FALSE(settings.has_value());   // answers arrive later, never inside the call
    ASSERT_TRUE(waitFor([&] { return settings.has_value(); }));
    EXPECT_EQ(settings->status, platform::NotificationAuthorization::authorized);

    service.capabilities = {QStringLiteral("body"), QStringLiteral("body-markup")};
    EXPECT_EQ(addAndWait(QStringLiteral("a <b>bold</b> & c")), QString());
    // The same text is sent again with markup support gone and must now arrive unescaped.
    // Capabilities remembered from the first delivery would fail here.
    service.capabilities = {QStringLiteral("body")};
    EXPECT_EQ(addAndWait(QStringLiteral("a <b>bold</b> & c")), QString());
    // ASSERT, because the lines below index into the list.
    ASSERT_EQ(service.shown.size(), 2);
    EXPECT_EQ(service.shown[0].summary, QStringLiteral("Corvelle"));
    EXPECT_EQ(service.shown[0].body, QStringLiteral("a &lt;b&gt;bold&lt;/b&gt; &amp; c"));
    EXPECT_EQ(service.shown[1].body, QStringLiteral("a <b>bold</b> & c"));

    // The service goes away: delivery reports an error (the caller falls back).
    serverSide.unregisterService(QStringLiteral("org.freedesktop.Notifications"));
    EXPECT_FALSE(addAndWait(QStringLiteral("nobody listens")).isEmpty());
    // Qt keeps a named connection open until it is dropped by name.
    QDBusConnection::disconnectFromBus(QStringLiteral("fake-server"));
}

TEST(FreedesktopNotifications, NoSessionBusIsAnErrorNotASuccess)
{
    // Both variables matter: with no address set, a bus socket in the runtime folder could still
    // be found, so that folder is pointed at the tests' own.
    ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    ScopedEnv runtime("XDG_RUNTIME_DIR", root().toLocal8Bit());
    EXPECT_EQ(addAndWait(QStringLiteral("x")), QStringLiteral("no session bus"));
    bool granted = false;
    bool answered = false;
    // Unlike delivery, the request for permission is granted even without a bus. The separate
    // answered flag tells a refusal from a callback that never came.
    platform::NotificationCenter::current().requestAuthorization([&](bool g, const QString&) {
        granted = g;
        answered = true;
    });
    ASSERT_TRUE(waitFor([&] { return answered; }));
    EXPECT_TRUE(granted);
}

#include "FreedesktopNotifyTest.moc"
