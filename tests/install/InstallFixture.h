#pragma once
// The installation tests' world on top of the launcher's component-test
// fixture: the test bundle's payload folder, scripts written into it, usage
// events sent to a loopback service that never answers (so they stay in the
// queue file), and the fake clock driven while a script runs in real time.

#include "tests/app/AppFixture.h"

#include "Clock.h"
#include "tests/kit/HttpTestServer.h"
#include "Settings.h"

#include <QJsonObject>
#include <QList>
#include <QString>

#include <functional>
#include <memory>

namespace installtest {

// <test bundle>/Contents/Resources/payload, and the bundle's MacOS folder.
QString payloadDir();
QString macosDir();

// Writes an executable bash script into the payload folder.
void writeScript(const QString& name, const QByteArray& body);
// Copies the build's payload folder into the test bundle.
void copyBuiltPayload();

class InstallTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Usage events go to a loopback service that never answers.
    void useService();
    // The queued usage events of that name, oldest first.
    QList<QJsonObject> events(const QString& name) const;

    // Moves the fake clock on in half-second steps, letting real time pass
    // for the script, until done() or realMs have passed.
    bool drive(const std::function<bool()>& done, int realMs = 60000);

    void useEngine(WineEngine engine) { Settings::shared().setEnginePreference(engine); }

    FakeClock clock;
    std::unique_ptr<kit::HttpTestServer> service;
};

} // namespace installtest
