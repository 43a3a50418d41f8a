#pragma once
// The world of the watcher tests: a temporary support folder, home,
// settings store, runtime folder and bundle (with a web-service address, so
// usage events are queued where the test can read them), recording
// stand-ins for the desktop (badge and attention, notifications, tools) and
// stand-in files for memory and power. Each test starts from a fresh state
// with a fake clock and an empty fake process table.

#include "Clock.h"
#include "tests/kit/FakeProcessTable.h"
#include "tests/kit/ScopedEnv.h"
#include "tests/kit/ToolStandIns.h"

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>

namespace watchers {

QString root();
QString support();       // what MTGO_SUPPORT names: a link to realSupport()
QString realSupport();
kit::ToolStandIns& tools();

// The launcher log's messages, without their dates.
QStringList logMessages();
// The queued usage events of that name, oldest first.
QList<QJsonObject> events(const QString& name);
// The desktop actions recorded so far ("badge !", "attention informational").
QStringList desktopRecord();
// The bodies of the notifications posted so far.
QStringList notifications();

// Lets queued work run until nothing is left (a bounded number of rounds).
void settle();
// Runs the event loop until cond() holds or timeoutMs has passed.
bool waitFor(const std::function<bool()>& cond, int timeoutMs = kit::safetyNetMs);

using kit::ScopedEnv;

class WatchersTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // /proc/meminfo of a 16 GB machine with half of it available and the
    // given swap in use and compressed pool.
    void setMemory(double swappedGB, double compressedGB = 0);
    // /proc/pressure/memory with these "some" and "full" avg10 values.
    void setPressure(double some, double full);
    // The window list file (CORVELLE_WINDOWS is set for every test).
    void setWindows(const QByteArray& lines);
    // The firmware's platform profile file.
    void setPlatformProfile(const QByteArray& profile);
    QString platformProfileFile() const;

    std::unique_ptr<FakeClock> clock;
    std::unique_ptr<kit::FakeProcessTable> table;
};

} // namespace watchers
