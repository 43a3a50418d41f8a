#pragma once
// What a window manager does and tells, for the view tests that run under
// Xvfb (the xcb platform), and how such a test gets there.

#include "tests/kit/Kit.h"

#include <QGuiApplication>
#include <QProcess>
#include <QQuickItem>
#include <QQuickWindow>
#include <QString>
#include <QWindow>

#include <initializer_list>
#include <memory>
#include <string>

class Sheet;

namespace apptest {

// A property of a window as xprop prints it ("" when it cannot be read).
QString xprop(WId window, const char* property);

// What a window manager sends when the user closes a window.
void sendDelete(WId window);

// openbox on the display, as long as the object lives; `error` says why it
// did not start (it is ready once it has taken the screen's WM selection).
struct RunningWindowManager {
    RunningWindowManager();
    ~RunningWindowManager();
    std::unique_ptr<QProcess> process;
    std::string error;
};

// Asks for the window to be moved by (dx, dy) and made `grow` pixels wider
// and taller, as another client (or a user's drag through the window
// manager) would, and returns once the window manager has answered the move:
// its size then is what the window manager allowed.
QSize askMoveAndResize(QWindow* window, int dx, int dy, int grow);

// The current test run again in a child beside an Xvfb with a window
// manager, with innerVariable set there. `skipped` names what this machine
// lacks for it (the tools given, namespaces); then nothing ran.
struct X11Rerun {
    std::string skipped;
    kit::RunResult result;
};
X11Rerun rerunUnderX11(const char* innerVariable, std::initializer_list<const char*> tools);

// A launcher-like window (560 × 400, the window background) holding one
// sheet as the launcher declares it: `declaration` is the QML of a Sheet
// with the given objectName. Shown and exposed; `error` says what failed.
struct SheetHost {
    std::unique_ptr<QQuickWindow> window;
    std::unique_ptr<QQuickItem> host;
    Sheet* sheet = nullptr;
    std::string error;
};
SheetHost hostSheet(const QByteArray& declaration, const QString& objectName);

} // namespace apptest

// Outside: runs the test again under X11 and judges it by that run, then
// returns. Inside that run: the test goes on, on the xcb platform.
#define APPTEST_UNDER_X11(innerVariable, ...)                                                               \
    if (!qEnvironmentVariableIsSet(innerVariable)) {                                                       \
        const apptest::X11Rerun rerun = apptest::rerunUnderX11(innerVariable, {__VA_ARGS__});              \
        if (!rerun.skipped.empty())                                                                          \
            GTEST_SKIP() << rerun.skipped;                                                                   \
        EXPECT_EQ(rerun.result.exitCode, 0) << rerun.result.out.toStdString() << rerun.result.err.toStdString(); \
        EXPECT_TRUE(rerun.result.out.contains("[  PASSED  ] 1 test")) << rerun.result.out.toStdString();     \
        return;                                                                                              \
    }                                                                                                        \
    ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb"))
