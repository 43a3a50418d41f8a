// This desktop's stand-in for the Dock: the launcher window's quit shortcut
// and the status icon's menu go through the delegate's quit and reopen
// requests.

#include "tests/app/AppFixture.h"

#include "App/AppDelegate.h"
#include "App/DockStandIn.h"
#include "Engine/Engine.h"

#include "tests/kit/PidNamespace.h"
#include "tests/kit/ScopedEnv.h"

#include <QAction>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusVariant>
#include <QFileInfo>
#include <QGuiApplication>
#include <QMutex>
#include <QScopeGuard>
#include <QTest>
#include <QThread>
#include <QWindow>

#include <optional>

using namespace apptest;

namespace {

class DockStandInTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        freshStart();
        delegate = std::make_unique<AppDelegate>(QStringList{QStringLiteral("Corvelle")});
        delegate->setTerminateHandler([this](int) { ++ended; });
    }

    QAction* action(DockStandIn& dock, const QString& text) const
    {
        for (QAction* a : dock.menu())
            if (a->text() == text)
                return a;
        return nullptr;
    }

    std::unique_ptr<AppDelegate> delegate;
    int ended = 0;
};

// A desktop's tray as the status icon sees it: the watcher that items
// register with, on its own thread (the platform asks it with calls that
// block the main thread).
class FakeWatcher : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
    Q_PROPERTY(bool IsStatusNotifierHostRegistered READ hostRegistered)
    Q_PROPERTY(int ProtocolVersion READ protocolVersion)
    Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ items)
public:
    bool hostRegistered() const { return true; }
    int protocolVersion() const { return 0; }
    QStringList items() const
    {
        QMutexLocker lock(&m_mutex);
        return m_items;
    }

public Q_SLOTS:
    void RegisterStatusNotifierItem(const QString& service)
    {
        QMutexLocker lock(&m_mutex);
        m_items.append(service);
    }
    void RegisterStatusNotifierHost(const QString&) {}

private:
    mutable QMutex m_mutex;
    QStringList m_items;
};

// A menu of the com.canonical.dbusmenu layout: (id, properties, children).
struct MenuEntry {
    int id = 0;
    QVariantMap properties;
    QList<MenuEntry> children;
};

MenuEntry readMenuEntry(const QDBusArgument& arg)
{
    MenuEntry entry;
    arg.beginStructure();
    arg >> entry.id >> entry.properties;
    arg.beginArray();
    while (!arg.atEnd()) {
        QDBusVariant child;
        arg >> child;
        entry.children.append(readMenuEntry(child.variant().value<QDBusArgument>()));
    }
    arg.endArray();
    arg.endStructure();
    return entry;
}

// A call answered while the event loop turns (the status icon answers on
// this thread).
std::optional<QDBusMessage> callAndWait(QDBusConnection& bus, const QDBusMessage& call)
{
    QDBusPendingCall pending = bus.asyncCall(call);
    if (!kit::waitForEvents([&] { return pending.isFinished(); }))
        return std::nullopt;
    return pending.reply();
}

constexpr const char* kTrayInner = "CORVELLE_DOCK_TRAY_INNER";

} // namespace

TEST_F(DockStandInTest, CtrlQInTheWindowIsAQuitRequest)
{
    QWindow window;
    window.setObjectName(QStringLiteral("launcher"));
    DockStandIn::addQuitShortcut(&window, delegate.get());
    window.show();
    window.requestActivate();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));

    // The quit request decides: while the game runs it answers at once.
    Engine::shared().setPhase(Phase::Kind::running);
    QTest::keyClick(&window, Qt::Key_Q, Qt::ControlModifier);
    EXPECT_EQ(ended, 1);
}

TEST_F(DockStandInTest, TheMenuShowsTheWindowAndQuits)
{
    Engine::shared().setPhase(Phase::Kind::running);
    DockStandIn dock(delegate.get());
    QAction* show = action(dock, QStringLiteral("Show Corvelle"));
    QAction* quit = action(dock, QStringLiteral("Quit"));
    ASSERT_TRUE(show && quit);

    // The launcher window, closed while the game runs, comes back.
    QWindow window;
    window.setObjectName(QStringLiteral("launcher"));
    show->trigger();
    EXPECT_TRUE(window.isVisible());

    // While the game runs the launcher quits at once; the game goes on.
    quit->trigger();
    EXPECT_EQ(ended, 1);
}

// Under a desktop whose tray speaks the status notifier protocol, the icon
// registers with it and offers the menu; the tray's clicks reach the
// delegate as the Dock icon's would.
TEST_F(DockStandInTest, TheDesktopsTrayShowsTheIconAndItsMenuAndPassesOnTheClicks)
{
    if (!qEnvironmentVariableIsSet(kTrayInner)) {
        for (const char* tool : {"/usr/bin/Xvfb", "/usr/bin/xauth", "/usr/bin/dbus-run-session"})
            if (!QFileInfo::exists(QLatin1String(tool)))
                GTEST_SKIP() << "no " << tool;
        if (!kit::privateTmpAvailable())
            GTEST_SKIP() << "no mount and network namespaces here (unshare -mn)";
        kit::ScopedEnv xcb("QT_QPA_PLATFORM", QByteArray("xcb"));
        const kit::RunResult r = kit::runAgainBesideDesktopXvfb(
            QStringLiteral("DockStandInTest.TheDesktopsTrayShowsTheIconAndItsMenuAndPassesOnTheClicks"),
            QString::fromLatin1(kTrayInner), QString(), kit::safetyNetMs, true);
        EXPECT_EQ(r.exitCode, 0) << r.out.toStdString() << r.err.toStdString();
        EXPECT_TRUE(r.out.contains("[  PASSED  ] 1 test")) << r.out.toStdString() << r.err.toStdString();
        return;
    }
    ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb"));

    // The tray, on a connection and a thread of its own.
    QThread trayThread;
    trayThread.start();
    FakeWatcher watcher;
    watcher.moveToThread(&trayThread);
    QDBusConnection tray = QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("tray"));
    // Whatever the test's end, the tray goes and its thread ends before the
    // watcher and the thread themselves go.
    const auto trayGone = qScopeGuard([&] {
        tray.unregisterObject(QStringLiteral("/StatusNotifierWatcher"));
        QDBusConnection::disconnectFromBus(QStringLiteral("tray"));
        trayThread.quit();
        trayThread.wait();
    });
    ASSERT_TRUE(tray.isConnected());
    ASSERT_TRUE(tray.registerObject(QStringLiteral("/StatusNotifierWatcher"), &watcher,
                                    QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllProperties));
    ASSERT_TRUE(tray.registerService(QStringLiteral("org.kde.StatusNotifierWatcher")));

    Engine::shared().setPhase(Phase::Kind::running);
    std::optional<DockStandIn> dock;
    dock.emplace(delegate.get());
    ASSERT_TRUE(dock->showsIcon());
    ASSERT_TRUE(kit::waitForEvents([&] { return !watcher.items().isEmpty(); }));
    const QString item = watcher.items().constFirst();

    // The icon's name and its menu, as the tray reads them.
    const auto property = [&](const QString& name) {
        QDBusMessage get = QDBusMessage::createMethodCall(item, QStringLiteral("/StatusNotifierItem"),
                                                          QStringLiteral("org.freedesktop.DBus.Properties"),
                                                          QStringLiteral("Get"));
        get << QStringLiteral("org.kde.StatusNotifierItem") << name;
        const std::optional<QDBusMessage> reply = callAndWait(tray, get);
        return reply && !reply->arguments().isEmpty() ? reply->arguments().constFirst().value<QDBusVariant>().variant()
                                                     : QVariant();
    };
    // The tool tip: (icon name, icon pictures, title, text).
    const QDBusArgument toolTip = property(QStringLiteral("ToolTip")).value<QDBusArgument>();
    QString toolTipIcon, toolTipTitle, toolTipText;
    toolTip.beginStructure();
    toolTip >> toolTipIcon;
    toolTip.beginArray();
    while (!toolTip.atEnd()) {
        int width = 0, height = 0;
        QByteArray pixels;
        toolTip.beginStructure();
        toolTip >> width >> height >> pixels;
        toolTip.endStructure();
    }
    toolTip.endArray();
    toolTip >> toolTipTitle >> toolTipText;
    toolTip.endStructure();
    EXPECT_EQ(toolTipTitle, QStringLiteral("Corvelle"));
    const QString menuPath = property(QStringLiteral("Menu")).value<QDBusObjectPath>().path();
    ASSERT_FALSE(menuPath.isEmpty());
    QDBusMessage layout = QDBusMessage::createMethodCall(item, menuPath, QStringLiteral("com.canonical.dbusmenu"),
                                                         QStringLiteral("GetLayout"));
    layout << 0 << -1 << QStringList();
    const std::optional<QDBusMessage> layoutReply = callAndWait(tray, layout);
    ASSERT_TRUE(layoutReply && layoutReply->arguments().size() == 2)
        << (layoutReply ? layoutReply->errorMessage().toStdString() : "no answer");
    const MenuEntry root = readMenuEntry(layoutReply->arguments().at(1).value<QDBusArgument>());
    QStringList shown;
    int quitId = -1;
    for (const MenuEntry& entry : root.children) {
        const bool separator = entry.properties.value(QStringLiteral("type")).toString() == QStringLiteral("separator");
        const QString label = entry.properties.value(QStringLiteral("label")).toString();
        shown << (separator ? QStringLiteral("--") : label);
        if (label == QStringLiteral("Quit"))
            quitId = entry.id;
    }
    EXPECT_EQ(shown, (QStringList{QStringLiteral("Show Corvelle"), QStringLiteral("--"), QStringLiteral("Quit")}));

    // A click on the icon brings the launcher window back.
    QWindow window;
    window.setObjectName(QStringLiteral("launcher"));
    QDBusMessage activate = QDBusMessage::createMethodCall(item, QStringLiteral("/StatusNotifierItem"),
                                                           QStringLiteral("org.kde.StatusNotifierItem"),
                                                           QStringLiteral("Activate"));
    activate << 0 << 0;
    ASSERT_TRUE(callAndWait(tray, activate));
    EXPECT_TRUE(kit::waitForEvents([&] { return window.isVisible(); }));

    // Quit in the tray's menu quits (while the game runs, at once).
    ASSERT_NE(quitId, -1);
    QDBusMessage click = QDBusMessage::createMethodCall(item, menuPath, QStringLiteral("com.canonical.dbusmenu"),
                                                        QStringLiteral("Event"));
    click << quitId << QStringLiteral("clicked") << QVariant::fromValue(QDBusVariant(0)) << 0u;
    ASSERT_TRUE(callAndWait(tray, click));
    EXPECT_TRUE(kit::waitForEvents([&] { return ended == 1; }));

    // The icon leaves the tray with the stand-in.
    dock.reset();
    EXPECT_TRUE(kit::waitForEvents([&] {
        return !tray.interface()->isServiceRegistered(item).value();
    }));
}

#include "DockStandInTest.moc"
