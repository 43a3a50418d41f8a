#pragma once
// The world of the Remote Play tests: a temporary support folder, home and
// settings store, a bundle of its own whose Resources hold the helper
// stand-in as remote/quorrin, a loopback https web service behind the
// bundle's "MTGOServiceURL" (tickets, queued usage events), this machine
// counted as Apple silicon with a sandbox profile, a recorded notification
// service, and the stand-in steered by files in helperDir(). Each test
// starts from a fresh state with a fake clock and the switch on; tickets
// come from a gate the test opens unless a test asks the service.

#include "Clock.h"
#include "tests/kit/HttpTestServer.h"
#include "tests/kit/ScopedEnv.h"
#include "tests/kit/TestCA.h"
#include "tests/kit/ToolStandIns.h"

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QCoroTask>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>

namespace remotetest {

QString root();
QString support();
// FAKEHELPER_DIR: the stand-in's record, scripts and probe answer.
QString helperDir();
// The stand-in as shipped in the test bundle.
QString shippedHelper();
// The launcher log's messages, without their dates.
QStringList logMessages();
// The queued usage events of that name, oldest first.
QList<QJsonObject> events(const QString& name);
// The bodies of the notifications posted so far.
QStringList notifications();
// The stand-in's records (all, or those of one event), oldest first.
QList<QJsonObject> helperCalls(const QString& event = {});
// The script of every start (start 0), or of the n-th start.
void writeScript(const QByteArray& script, int start = 0);
// The stand-in's answer to "--screen-access" ("granted", "hang", a number).
void setAccess(const QByteArray& answer);
// The loopback web service; "MTGOServiceURL" is its "/api".
kit::HttpTestServer& service();
// The authority the launcher trusts in these tests (for more https servers).
const kit::TestCA& testCA();
// The recording stand-ins for the tools started by path.
kit::ToolStandIns& tools();

bool waitFor(const std::function<bool()>& cond, int timeoutMs = kit::safetyNetMs);
// Lets queued work run.
void settle();
// Whether the process still runs (not a zombie).
bool alive(qint64 pid);

// Where start() gets its ticket in most tests: the value given, at once or,
// while held, when the test opens the gate.
class TicketGate : public QObject {
    Q_OBJECT
public:
    std::optional<QString> value = QStringLiteral("T-1");
    bool hold = false;
    int asked = 0;
    QCoro::Task<std::optional<QString>> ask();
    // Answers every waiting ask with the value in force.
    void open() { Q_EMIT opened(); }
Q_SIGNALS:
    void opened();
};

class RemoteTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Starts the helper (not awaited) and waits until it runs and its
    // start is recorded; false when it does not get there.
    bool startHelper(bool byPlayer = false);
    // The pid of the n-th recorded start (from 1).
    qint64 startPid(int n) const;
    int starts() const { return static_cast<int>(helperCalls(QStringLiteral("start")).size()); }
    // Makes the device flag file, modified ageMs before the fake clock's
    // now (a negative age: in the future).
    void touchFlag(qint64 ageMs) const;

    std::unique_ptr<FakeClock> clock;
    TicketGate gate;
};

} // namespace remotetest
