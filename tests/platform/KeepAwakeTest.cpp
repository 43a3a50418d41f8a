// The idle-sleep holds through a real bus: a private dbus-daemon stands as
// the system bus and a connection of the test owns logind's name, answering
// Inhibit as logind does (kit/PrivateSystemBus.h). Its own test program: the
// system bus connection is made once per process.

#include "platform/ChildProcess.h"
#include "platform/IdleSleep.h"

#include "tests/kit/Coro.h"
#include "tests/kit/Kit.h"
#include "tests/kit/PrivateSystemBus.h"
#include "tests/kit/ScopedEnv.h"

#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusUnixFileDescriptor>
#include <QProcess>
#include <QTemporaryDir>

#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace {

// A process to hold for: ended by the test.
std::shared_ptr<platform::ChildProcess> startSleeper()
{
    platform::SpawnOptions o;
    o.program = QStringLiteral("/bin/sleep");
    o.arguments = {QStringLiteral("600")};
    return platform::ChildProcess::start(o);
}

} // namespace

TEST(KeepAwake, HeldThroughLogindUntilTheGamesProcessEnds)
{
    QTemporaryDir dir;
    kit::PrivateSystemBus bus(dir.path());
    if (!bus.ok())
        GTEST_SKIP() << "no dbus-daemon";
    const QByteArray address = bus.address().toUtf8();
    kit::ScopedEnv systemBus("DBUS_SYSTEM_BUS_ADDRESS", address);

    // Without logind: said once, no hold.
    auto first = startSleeper();
    ASSERT_TRUE(first->started());
    QStringList refusals;
    ASSERT_TRUE(platform::preventIdleSleepWhileRunning(first->pid(), QStringLiteral("Corvelle"), QStringLiteral("MTGO is running"),
                                                       [&refusals](const QString& why) { refusals << why; }));
    ASSERT_TRUE(kit::spinUntil([&] { return !refusals.isEmpty(); }));
    EXPECT_TRUE(refusals[0].contains(QStringLiteral("ServiceUnknown")) || refusals[0].contains(QStringLiteral("NameHasNoOwner")))
        << refusals[0].toStdString();

    // logind there: one inhibitor of the kind idle, blocking, kept while
    // the process runs...
    kit::LogindStandIn standIn(bus.address());
    ASSERT_TRUE(standIn.ok());
    auto game = startSleeper();
    ASSERT_TRUE(game->started());
    ASSERT_TRUE(platform::preventIdleSleepWhileRunning(game->pid(), QStringLiteral("Corvelle"), QStringLiteral("MTGO is running"),
                                                       [&refusals](const QString& why) { refusals << why; }));
    ASSERT_TRUE(kit::spinUntil([&] { return standIn.given() == 1; }));
    EXPECT_EQ(standIn.calls(), QStringList{QStringLiteral("idle|Corvelle|MTGO is running|block")});
    // The answer's way back ends with our copy of the descriptor: another
    // round trip on the bus passes it.
    auto other = startSleeper();
    ASSERT_TRUE(platform::preventIdleSleepWhileRunning(other->pid(), QStringLiteral("Corvelle"), QStringLiteral("MTGO is running")));
    ASSERT_TRUE(kit::spinUntil([&] { return standIn.given() == 2; }));
    QCoreApplication::processEvents();
    EXPECT_FALSE(standIn.released(0));
    EXPECT_EQ(refusals.size(), 1);

    // ...and let go as soon as it ends, the other hold kept.
    game->sendSignal(SIGKILL);
    ASSERT_TRUE(kit::spinUntil([&] { return standIn.released(0); }));
    EXPECT_FALSE(standIn.released(1));

    // A process that has already ended gets no hold.
    first->sendSignal(SIGKILL);
    first->waitBlocking();
    EXPECT_FALSE(platform::preventIdleSleepWhileRunning(first->pid(), QStringLiteral("Corvelle"), QStringLiteral("MTGO is running")));

    other->sendSignal(SIGKILL);
    ASSERT_TRUE(kit::spinUntil([&] { return standIn.released(1); }));
    game->waitBlocking();
    other->waitBlocking();

    // A hold of its own: pending until logind answered, held from then on,
    // ended for good when logind lets go; given up when destroyed.
    using State = platform::IdleSleepHold::State;
    auto hold = platform::preventIdleSleep(QStringLiteral("Corvelle"), QStringLiteral("Remote Play is on"),
                                           [&refusals](const QString& why) { refusals << why; });
    ASSERT_TRUE(hold);
    EXPECT_EQ(hold->state(), State::pending);
    QList<State> moves;
    QObject::connect(hold.get(), &platform::IdleSleepHold::stateChanged, [&moves](State s) { moves << s; });
    ASSERT_TRUE(kit::spinUntil([&] { return hold->state() == State::held; }));
    ASSERT_EQ(standIn.given(), 3u);
    EXPECT_EQ(standIn.calls().last(), QStringLiteral("idle|Corvelle|Remote Play is on|block"));
    QCoreApplication::processEvents();
    EXPECT_FALSE(standIn.released(2));
    standIn.letGo(2);
    ASSERT_TRUE(kit::spinUntil([&] { return hold->state() == State::ended; }));
    EXPECT_EQ(moves, (QList<State>{State::held, State::ended}));
    hold = platform::preventIdleSleep(QStringLiteral("Corvelle"), QStringLiteral("Remote Play is on"));
    ASSERT_TRUE(kit::spinUntil([&] { return hold->state() == State::held; }));
    hold.reset();
    ASSERT_TRUE(kit::spinUntil([&] { return standIn.released(3); }));

    // A refusal ends the hold and is told once.
    standIn.refusing = true;
    hold = platform::preventIdleSleep(QStringLiteral("Corvelle"), QStringLiteral("Remote Play is on"),
                                      [&refusals](const QString& why) { refusals << why; });
    ASSERT_TRUE(kit::spinUntil([&] { return hold->state() == State::ended; }));
    ASSERT_EQ(refusals.size(), 2);
    EXPECT_TRUE(refusals[1].startsWith(QStringLiteral("org.freedesktop.DBus.Error.AccessDenied"))) << refusals[1].toStdString();
}

