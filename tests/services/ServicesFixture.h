#pragma once
// Every services test program runs in a private world set up once before
// its first test: support folder, settings store, home, temporary folder
// and a bundle of its own (Info.plist written by the test, Resources taken
// from the build's bundle). Nothing touches the real home folder.

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>

#include "tests/kit/ScopedEnv.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>

namespace platform {
class ChildProcess;
}

namespace services {

// The private world.
QString root();
QString supportDir();    // what MTGO_SUPPORT names
QString configDir();     // XDG_CONFIG_HOME
QString bundleDir();     // CORVELLE_BUNDLE
QString tmpDir();        // TMPDIR

// Writes the bundle's Info.plist from string keys (a value starting with
// "<" is written as raw XML) and makes Brand read it anew.
void writeInfoPlist(const QMap<QString, QString>& values);
// The default: display name "Corvelle", version "1.2.3", no service.
void writeDefaultInfoPlist();

// Sets or unsets an environment variable for the life of the object.
using ScopedEnv = kit::ScopedEnv;

// Empties the support folder and the settings store, forgets Settings,
// Analytics and Brand state, and puts the real clock and process table back.
void resetWorld();

// A test whose body runs in a fresh copy of this test program, with extra
// environment: for values read once per process. In the child, runs body;
// in the parent, runs the child and expects it to pass.
void inChildProcess(const QMap<QByteArray, QByteArray>& env, const std::function<void()>& body);

// Spins the event loop until cond() or timeoutMs passed (a safety net for a
// loaded machine); returns cond().
bool waitFor(const std::function<bool()>& cond, int timeoutMs = kit::safetyNetMs);

// Writes an executable stand-in script that appends its arguments, one per
// line and then a line "--", to <file>.args and exits with status.
QString recordingTool(const QString& dir, const QString& name, int status = 0, const QByteArray& output = {});

// A program run in the background that prints one line when it is ready
// (Xvfb's display number, dbus-daemon's address). Ended when destroyed.
class Daemon {
public:
    // Starts the program with stdout to a pipe; waits up to 10 s for the line.
    Daemon(const QString& program, const QStringList& args);
    ~Daemon();
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;
    QByteArray line;   // trimmed; empty when the program is missing or silent
    // Sends the program a signal (SIGSTOP, SIGCONT).
    void signal(int sig);

private:
    std::shared_ptr<platform::ChildProcess> m_process;
};

// A private session bus (dbus-daemon --session) that
// DBUS_SESSION_BUS_ADDRESS names while it lives; not ok() when there is no
// dbus-daemon (the test skips).
class PrivateSessionBus {
public:
    PrivateSessionBus();
    bool ok() const { return !m_daemon.line.isEmpty(); }
    QString address() const { return QString::fromUtf8(m_daemon.line); }

private:
    Daemon m_daemon;
    ScopedEnv m_address;
};

class ServicesTest : public ::testing::Test {
protected:
    void SetUp() override { resetWorld(); }
    void TearDown() override { resetWorld(); }
};

} // namespace services
