// The wake notice through a real bus: a private dbus-daemon stands as the
// system bus, a connection of the test owns logind's name and sends its
// PrepareForSleep signal. Its own test program: the system bus connection
// is made once per process.

#include "platform/SystemWake.h"

#include "tests/kit/Coro.h"
#include "tests/kit/Kit.h"
#include "tests/kit/ScopedEnv.h"

#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QProcess>
#include <QTemporaryDir>

namespace {

class Sentinel : public QObject {
    Q_OBJECT
public:
    bool seen = false;
public Q_SLOTS:
    void done() { seen = true; }
};

QDBusMessage sleepSignal(bool goingToSleep)
{
    QDBusMessage m = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/login1"),
                                                QStringLiteral("org.freedesktop.login1.Manager"),
                                                QStringLiteral("PrepareForSleep"));
    m << goingToSleep;
    return m;
}

} // namespace

TEST(SystemWake, OnlyLogindsResumeSignalCounts)
{
    QTemporaryDir dir;
    const QString config = dir.path() + QStringLiteral("/system.conf");
    kit::writeFile(config, QStringLiteral("<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                                          "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                                          "<busconfig><type>system</type><listen>unix:dir=%1</listen>"
                                          "<auth>EXTERNAL</auth><policy context=\"default\">"
                                          "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                                          "<allow own=\"*\"/></policy></busconfig>\n")
                               .arg(dir.path())
                               .toUtf8());
    QProcess daemon;
    daemon.start(QStringLiteral("/usr/bin/dbus-daemon"),
                 {QStringLiteral("--config-file=") + config, QStringLiteral("--nofork"), QStringLiteral("--print-address=1")});
    if (!daemon.waitForStarted(10000))
        GTEST_SKIP() << "no dbus-daemon";
    ASSERT_TRUE(kit::waitUntil([&] { return daemon.waitForReadyRead(100) || daemon.canReadLine(); }, 60000));
    const QByteArray address = daemon.readLine().trimmed();
    ASSERT_FALSE(address.isEmpty());
    kit::ScopedEnv systemBus("DBUS_SYSTEM_BUS_ADDRESS", address);

    // logind owns its name before the launcher watches, as on a real
    // system: the watcher learns the owner when it starts, not from a
    // name change it would have to see before logind's first signal.
    QDBusConnection impostor = QDBusConnection::connectToBus(QString::fromUtf8(address), QStringLiteral("impostor"));
    QDBusConnection logind = QDBusConnection::connectToBus(QString::fromUtf8(address), QStringLiteral("logind"));
    ASSERT_TRUE(impostor.isConnected() && logind.isConnected());
    ASSERT_TRUE(logind.registerService(QStringLiteral("org.freedesktop.login1")));

    int wakes = 0;
    platform::watchSystemWake([&wakes] { ++wakes; });
    Sentinel sentinel;
    ASSERT_TRUE(QDBusConnection::systemBus().connect(QString(), QStringLiteral("/test"), QStringLiteral("test.Sentinel"),
                                                     QStringLiteral("Done"), &sentinel, SLOT(done())));
    // The bus has the watcher's match rule once our own call returns.
    QDBusConnection::systemBus().interface()->isServiceRegistered(QStringLiteral("org.freedesktop.login1"));

    // A resume signal from anyone but logind, and logind going to sleep,
    // are not a wake; logind's resume is. The sentinel, sent last, arrives
    // after all of them.
    ASSERT_TRUE(impostor.send(sleepSignal(false)));
    impostor.interface()->isServiceRegistered(QStringLiteral("org.freedesktop.login1"));
    ASSERT_TRUE(logind.send(sleepSignal(true)));
    ASSERT_TRUE(logind.send(sleepSignal(false)));
    ASSERT_TRUE(logind.send(QDBusMessage::createSignal(QStringLiteral("/test"), QStringLiteral("test.Sentinel"),
                                                       QStringLiteral("Done"))));
    ASSERT_TRUE(kit::spinUntil([&] { return sentinel.seen; }));
    EXPECT_EQ(wakes, 1);

    platform::watchSystemWake({});
    QDBusConnection::disconnectFromBus(QStringLiteral("impostor"));
    QDBusConnection::disconnectFromBus(QStringLiteral("logind"));
    daemon.terminate();
    daemon.waitForFinished(10000);
}

#include "SystemWakeTest.moc"
