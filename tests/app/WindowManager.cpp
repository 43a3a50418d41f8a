/*
 * Helpers for view tests that need a real X server: they send requests over Qt's own xcb
 * connection, run openbox and xprop as child processes, and put a QML sheet into a shown window. A
 * test first goes through rerunUnderX11, which runs it again in a child on the xcb platform; the
 * helpers that fetch the native X11 interface work only there. Setup failures come back as text in
 * the result object, so a caller checks `error` or `skipped` before it uses the rest.
 */
#include "tests/app/WindowManager.h"

#include "Views/Style/Sheet.h"
#include "Views/ViewModels.h"
#include "tests/kit/PidNamespace.h"
#include "tests/kit/SafetyNet.h"
#include "tests/kit/ScopedEnv.h"

#include <gtest/gtest.h>

#include <QFileInfo>
#include <QProcess>
#include <QQmlComponent>
#include <QTest>

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>

namespace apptest {

namespace {

// Blocks for the server's reply. The 0 lets the server create a name it does not know yet, so NONE
// comes back only when the request itself fails. The reply is malloc'ed by xcb and belongs to the
// caller; free also takes the null of a failed request.
xcb_atom_t atom(xcb_connection_t* c, const char* name)
{
    xcb_intern_atom_reply_t* reply =
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
    const xcb_atom_t a = reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
    std::free(reply);
    return a;
}

} // namespace

QString xprop(WId window, const char* property)
{
    QProcess p;
    p.start(QStringLiteral("xprop"), {QStringLiteral("-id"), QString::number(window), QLatin1String(property)});
    p.waitForFinished(kit::safetyNetMs);
    return QString::fromUtf8(p.readAllStandardOutput());
}

void sendDelete(WId window)
{
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    xcb_connection_t* c = x11->connection();
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = static_cast<xcb_window_t>(window);
    event.type = atom(c, "WM_PROTOCOLS");
    event.data.data32[0] = atom(c, "WM_DELETE_WINDOW");
    event.data.data32[1] = XCB_CURRENT_TIME;
    // With an empty event mask the server delivers the event to the client that created the
    // window. The request sits in xcb's buffer until the flush.
    xcb_send_event(c, 0, static_cast<xcb_window_t>(window), XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
    xcb_flush(c);
}

RunningWindowManager::RunningWindowManager()
{
    if (!QFileInfo::exists(QStringLiteral("/usr/bin/openbox"))) {
        error = "no /usr/bin/openbox";
        return;
    }
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    xcb_connection_t* c = x11->connection();
    const xcb_atom_t selection = atom(c, "WM_S0");
    const auto owned = [&] {
        xcb_get_selection_owner_reply_t* reply = xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, selection), nullptr);
        const bool taken = reply && reply->owner != XCB_WINDOW_NONE;
        std::free(reply);
        return taken;
    };
    process = std::make_unique<QProcess>();
    process->setProcessChannelMode(QProcess::MergedChannels);
    process->start(QStringLiteral("/usr/bin/openbox"), {QStringLiteral("--sm-disable")});
    if (!process->waitForStarted(kit::safetyNetMs)) {
        error = "openbox did not start";
        return;
    }
    // Also stops waiting when openbox exits, so an early death does not use up the timeout. The
    // second owned() is needed because that exit ends the wait successfully too; the merged output
    // then tells the reason.
    if (!kit::waitForEvents([&] { return owned() || process->state() != QProcess::Running; }) || !owned())
        error = "openbox did not take the screen: " + process->readAll().toStdString();
}

RunningWindowManager::~RunningWindowManager()
{
    if (process && process->state() != QProcess::NotRunning) {
        process->terminate();
        if (!process->waitForFinished(kit::safetyNetMs))
            process->kill();
        process->waitForFinished(kit::safetyNetMs);
    }
}

QSize askMoveAndResize(QWindow* window, int dx, int dy, int grow)
{
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    xcb_connection_t* c = x11->connection();
    const QPoint from = window->position();
    // The order must follow the mask bits: x, y, width, height. A window of 560 × 400 at (100,
    // 50), asked with dx 10, dy 20 and grow 30, sends 110, 70, 590, 430.
    const uint32_t values[] = {static_cast<uint32_t>(from.x() + dx), static_cast<uint32_t>(from.y() + dy),
                               static_cast<uint32_t>(window->width() + grow), static_cast<uint32_t>(window->height() + grow)};
    xcb_configure_window(c, static_cast<xcb_window_t>(window->winId()),
                         XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, values);
    xcb_flush(c);
    // Only the position is watched, so dx or dy must be nonzero for the answer to end the wait.
    kit::waitForEvents([&] { return window->position() != from; });
    return window->size();
}

X11Rerun rerunUnderX11(const char* innerVariable, std::initializer_list<const char*> tools)
{
    X11Rerun out;
    for (const char* tool : {"/usr/bin/Xvfb", "/usr/bin/xauth"}) {
        if (!QFileInfo::exists(QLatin1String(tool))) {
            out.skipped = std::string("no ") + tool;
            return out;
        }
    }
    for (const char* tool : tools) {
        if (!QFileInfo::exists(QLatin1String(tool))) {
            out.skipped = std::string("no ") + tool;
            return out;
        }
    }
    if (!kit::privateTmpAvailable()) {
        out.skipped = "no mount and network namespaces here (unshare -mn)";
        return out;
    }
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const QString name = QString::fromLatin1(test->test_suite_name()) + QLatin1Char('.') + QString::fromLatin1(test->name());
    // Has to live across the next call: the child inherits the platform from this process's
    // environment.
    kit::ScopedEnv xcb("QT_QPA_PLATFORM", QByteArray("xcb"));
    out.result = kit::runAgainBesideDesktopXvfb(name, QString::fromLatin1(innerVariable), QString(), kit::safetyNetMs);
    return out;
}

SheetHost hostSheet(const QByteArray& declaration, const QString& objectName)
{
    SheetHost out;
    QQmlComponent component(Views::engine());
    component.setData("import QtQuick\nimport Corvelle\nimport Corvelle.Models\n"
                      "Rectangle { width: 560; height: 400; color: Theme.bg\n" +
                          declaration + "\n}",
                      QUrl(QStringLiteral("qrc:/Corvelle/Views/SheetHost.qml")));
    // Null when the QML has errors, and also when its root is not an item.
    out.host.reset(qobject_cast<QQuickItem*>(component.create()));
    if (!out.host) {
        out.error = component.errorString().toStdString();
        return out;
    }
    out.window = std::make_unique<QQuickWindow>();
    out.window->resize(560, 400);
    // This sets the visual parent only; `host` still owns the item. SheetHost declares `window`
    // before `host`, so the item is destroyed first and the window after it.
    out.host->setParentItem(out.window->contentItem());
    out.window->show();
    if (!QTest::qWaitForWindowExposed(out.window.get())) {
        out.error = "the host window was not exposed";
        return out;
    }
    out.sheet = out.host->findChild<Sheet*>(objectName);
    if (!out.sheet)
        out.error = "no sheet named " + objectName.toStdString();
    return out;
}

} // namespace apptest
