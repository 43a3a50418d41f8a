// The power-saving mode through a real bus: a private dbus-daemon with a
// power-profiles service of our own, and the firmware's profile file as a
// file of the test's.

#include "tests/services/ServicesFixture.h"

#include "platform/PowerMode.h"
#include "tests/kit/Kit.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDir>
#include <QMutex>
#include <QThread>

using namespace services;

namespace {

// Answers property reads from the event loop of a worker thread, so a read that blocks the test's
// thread can still be served. The test's thread calls set() meanwhile, hence the mutex. Setting a
// profile announces nothing on the bus; the test sends the change signal by hand.
class FakePowerProfiles : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "net.hadess.PowerProfiles")
    Q_PROPERTY(QString ActiveProfile READ activeProfile)
public:
    QString activeProfile() const
    {
        QMutexLocker lock(&m_mutex);
        return m_profile;
    }
    void set(const QString& profile)
    {
        QMutexLocker lock(&m_mutex);
        m_profile = profile;
    }

private:
    mutable QMutex m_mutex;
    QString m_profile = QStringLiteral("balanced");
};

// A session bus of our own whose socket lives in the test's folder.
QString busConfig(const QString& dir)
{
    // The daemon creates its socket inside this folder, so the folder must exist before the daemon
    // starts.
    QDir().mkpath(dir);
    const QString path = dir + QStringLiteral("/bus.conf");
    kit::writeFile(path, QStringLiteral("<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                                        "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                                        "<busconfig><type>session</type><listen>unix:dir=%1</listen>"
                                        "<auth>EXTERNAL</auth><policy context=\"default\">"
                                        "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                                        "<allow own=\"*\"/></policy></busconfig>\n")
                             .arg(dir)
                             .toUtf8());
    return path;
}

} // namespace

TEST(PowerMode, ThePowerProfilesServiceDecidesAndTheFirmwareFileWithoutIt)
{
    const QString dir = root() + QStringLiteral("/power-bus");
    // The daemon prints its address on descriptor 1, and bus.line holds it. An empty line means
    // there is no bus to test with.
    Daemon bus(QStringLiteral("/usr/bin/dbus-daemon"), {QStringLiteral("--config-file=") + busConfig(dir),
                                                        QStringLiteral("--nofork"), QStringLiteral("--print-address=1")});
    if (bus.line.isEmpty())
        GTEST_SKIP() << "no dbus-daemon";
    ScopedEnv address("CORVELLE_POWER_BUS", bus.line);
    const QString profile = dir + QStringLiteral("/platform_profile");
    ScopedEnv file("CORVELLE_PLATFORM_PROFILE", profile.toLocal8Bit());

    // A bus without the service: the firmware's profile decides.
    kit::writeFile(profile, "balanced\n");
    EXPECT_FALSE(platform::lowPowerMode());
    kit::writeFile(profile, "low-power\n");
    EXPECT_TRUE(platform::lowPowerMode());

    // Counts callbacks. It is set back to 0 before each later step, so that a wait cannot be
    // satisfied by an earlier notice.
    int notices = 0;
    platform::watchLowPowerMode([&notices] { ++notices; });

    // The service comes (a notice) and decides from then on.
    QThread thread;
    thread.start();
    FakePowerProfiles service;
    service.moveToThread(&thread);
    // A named connection of its own keeps the service's side apart from the one the code under
    // test uses. The same name closes it at the end.
    QDBusConnection serverSide = QDBusConnection::connectToBus(QString::fromUtf8(bus.line), QStringLiteral("power-server"));
    ASSERT_TRUE(serverSide.isConnected());
    // The class offers nothing but a property, so without ExportAllProperties a read of
    // ActiveProfile would find nothing.
    ASSERT_TRUE(serverSide.registerObject(QStringLiteral("/net/hadess/PowerProfiles"), &service,
                                          QDBusConnection::ExportAllProperties));
    // The name is claimed after the object is registered, so whoever reacts to the name's arrival
    // can already read the profile.
    ASSERT_TRUE(serverSide.registerService(QStringLiteral("net.hadess.PowerProfiles")));
    EXPECT_TRUE(waitFor([&] { return notices > 0; }));
    // The file still says low-power while the service says balanced, so false proves that the
    // service wins.
    EXPECT_FALSE(platform::lowPowerMode());

    // The profile changes: the service says so.
    notices = 0;
    // The value changes before the signal goes out: a reader that asks again on the notice must
    // find power-saver.
    service.set(QStringLiteral("power-saver"));
    QDBusMessage changed = QDBusMessage::createSignal(QStringLiteral("/net/hadess/PowerProfiles"),
                                                      QStringLiteral("org.freedesktop.DBus.Properties"),
                                                      QStringLiteral("PropertiesChanged"));
    // PropertiesChanged carries the interface, the changed values and the list of invalidated
    // names, here empty.
    changed << QStringLiteral("net.hadess.PowerProfiles")
            << QVariantMap{{QStringLiteral("ActiveProfile"), QStringLiteral("power-saver")}} << QStringList();
    ASSERT_TRUE(serverSide.send(changed));
    EXPECT_TRUE(waitFor([&] { return notices > 0; }));
    EXPECT_TRUE(platform::lowPowerMode());

    // The service goes (a notice): the file decides again.
    notices = 0;
    // With the service back at balanced, the true expected below can come from nowhere but the
    // file, which still says low-power.
    service.set(QStringLiteral("balanced"));
    serverSide.unregisterService(QStringLiteral("net.hadess.PowerProfiles"));
    EXPECT_TRUE(waitFor([&] { return notices > 0; }));
    EXPECT_TRUE(platform::lowPowerMode());

    // The file changes: a notice too.
    notices = 0;
    kit::writeFile(profile, "balanced\n");
    EXPECT_TRUE(waitFor([&] { return notices > 0; }));
    EXPECT_FALSE(platform::lowPowerMode());

    // The callback refers to the local counter, so it is replaced by an empty one before the test
    // returns.
    platform::watchLowPowerMode({});
    QDBusConnection::disconnectFromBus(QStringLiteral("power-server"));
    // A QThread must have finished before it is destroyed, and the service living in it is
    // destroyed first. Stopping the loop and waiting makes both safe to unwind.
    thread.quit();
    thread.wait();
}

#include "PowerModeTest.moc"
