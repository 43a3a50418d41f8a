// The session bus connected ahead, on a thread of its own, while the start
// goes on: the connection the rest of the process then uses.

#include "tests/services/ServicesFixture.h"
#include "platform/SessionBus.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>

#include <gtest/gtest.h>

using namespace services;

TEST(SessionBus, ConnectedAheadItIsTheConnectionTheProcessThenUses)
{
    PrivateSessionBus bus;
    if (!bus.ok())
        GTEST_SKIP() << "no dbus-daemon";

    std::future<void> ahead = platform::connectSessionBusAhead();
    ASSERT_TRUE(ahead.valid());
    ahead.wait();
    // Already made before the main thread first asks for it: Qt keeps the
    // session bus's connection under this name.
    EXPECT_TRUE(QDBusConnection(QStringLiteral("qt_default_session_bus")).isConnected());
    QDBusConnection session = QDBusConnection::sessionBus();
    ASSERT_TRUE(session.isConnected());
    EXPECT_FALSE(session.baseService().isEmpty());
    EXPECT_TRUE(session.interface()->isServiceRegistered(session.baseService()));
}
