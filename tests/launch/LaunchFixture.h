#pragma once
// The launch tests' world on top of the launcher's component-test fixture:
// a support folder the launcher can play from with the recording fake Wine,
// the helper tools' sources, the dock-name library and (when a test wants
// them) the payload scripts in the test bundle, and the fake Wine's calls
// read back in order.

#include "tests/app/AppFixture.h"
#include "tests/kit/FakeRuntime.h"

#include "Settings.h"

#include <QCoroTask>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <optional>

namespace launchtest {

// The deployment manifest's address of the test bundle, and a way to set
// another (the Info.plist is rewritten).
extern const QString kManifestURL;
void setManifestURL(const QString& url);
// <test bundle>/Contents/Resources.
QString resources();
// The rosetta engine's prefix in the test support folder.
QString prefix();
QString toolsFolder();

class LaunchTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Makes the engine's support folder playable (see kit::installPlayable)
    // and chooses that engine.
    void playable(WineEngine engine = WineEngine::rosetta, bool configured = true);
    // The fake Wine's script for the runtime in use. Unless it says
    // otherwise, the fake ClickOnce starts no process: the component tests
    // ask a scripted process table, never the machine's, and a real process
    // would only be left behind.
    void script(QJsonObject script) const;
    // The calls of the fake wine (not wineserver), each as its first
    // argument's last path piece followed by the rest: "regedit /S
    // C:\mtgo-tools\settings.reg", "csc.exe /nologo ...".
    QStringList wineCalls() const;
    QList<kit::FakeWineCall> calls() const { return runtime->calls(); }
    void clearCalls() const;

    // Runs a task to its end (false when it takes longer than ms).
    bool run(QCoro::Task<>&& task, int ms = 60000);
    template <typename T>
    std::optional<T> result(QCoro::Task<T>&& task, int ms = 60000);

    std::optional<kit::FakeRuntime> runtime;
};

// The program and arguments of a fake Wine call in the form wineCalls() uses.
QString describe(const kit::FakeWineCall& call);

} // namespace launchtest

#include "tests/kit/Coro.h"

template <typename T>
std::optional<T> launchtest::LaunchTest::result(QCoro::Task<T>&& task, int ms)
{
    std::optional<T> value;
    if (!kit::await(std::move(task), &value, ms))
        return std::nullopt;
    return value;
}
