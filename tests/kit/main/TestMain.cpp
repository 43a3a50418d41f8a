// The main function of every test program: an application object for the
// event loop (a GUI one where the test program asks for it), then GoogleTest.
#include "tests/kit/SandboxSessions.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <chrono>
#include <optional>
#include <thread>

#ifdef KIT_GUI
#include <QGuiApplication>
using App = QGuiApplication;
#else
#include <QCoreApplication>
using App = QCoreApplication;
#endif

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // Without a runtime folder Qt makes one in /tmp and leaves it there: the
    // tests get a private one that goes with them.
    std::optional<QTemporaryDir> runtime;
    if (qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR")) {
        runtime.emplace(QDir::tempPath() + QStringLiteral("/corvelle-runtime-XXXXXX"));
        if (runtime->isValid()) {
            QFile::setPermissions(runtime->path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
            qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime->path()));
        }
    }
#ifdef KIT_GUI
    // Without a display a GUI application aborts before any test runs (and
    // leaves the runtime folder behind): draw off screen instead.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY") &&
        qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
#endif
    int status = 0;
    {
        App app(argc, argv);
        status = RUN_ALL_TESTS();
    }
    // A sandbox session's keeper stays a moment after the session's last
    // process, then takes its folder away: the runtime folder goes once
    // every keeper started under it has ended.
    if (runtime && runtime->isValid()) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (!kit::sandboxSessionsEnded(runtime->path()) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return status;
}
