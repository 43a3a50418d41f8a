// The window list against a real X server (Xvfb), no window manager.

#include "tests/services/ServicesFixture.h"

#include "platform/Windows.h"
#include "tests/kit/Kit.h"

#include <xcb/xcb.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <csignal>
#include <cstring>

using namespace services;

namespace {

xcb_atom_t atom(xcb_connection_t* c, const char* name)
{
    auto* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
    const xcb_atom_t a = r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
    std::free(r);
    return a;
}

xcb_window_t makeWindow(xcb_connection_t* c, int x, int y, int w, int h, std::optional<uint32_t> pid, bool map)
{
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const xcb_window_t id = xcb_generate_id(c);
    const uint32_t override = 1;   // no window manager here to place it anyway
    xcb_create_window(c, XCB_COPY_FROM_PARENT, id, screen->root, static_cast<int16_t>(x), static_cast<int16_t>(y),
                      static_cast<uint16_t>(w), static_cast<uint16_t>(h), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen->root_visual, XCB_CW_OVERRIDE_REDIRECT, &override);
    if (pid)
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, id, atom(c, "_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1, &*pid);
    if (map)
        xcb_map_window(c, id);
    return id;
}

// An X server of our own on a free display number, the DISPLAY naming it.
// Only the abstract socket: a socket folder in /tmp would stay.
// An Xvfb of the test's own. By default it takes the lowest free display
// number; a test that looks at a display after its server has ended names
// one far above those (`:N`), so that no other test's server can take the
// number in the meantime.
QStringList xvfbArguments(const QString& number)
{
    QStringList out;
    if (!number.isEmpty())
        out << QStringLiteral(":") + number;
    out << QStringLiteral("-displayfd") << QStringLiteral("1") << QStringLiteral("-nolisten") << QStringLiteral("tcp")
        << QStringLiteral("-nolisten") << QStringLiteral("unix") << QStringLiteral("-screen") << QStringLiteral("0")
        << QStringLiteral("1280x800x24");
    return out;
}

struct Server {
    Daemon xvfb;
    std::optional<ScopedEnv> display;
    explicit Server(const QString& number = {}) : xvfb(QStringLiteral("/usr/bin/Xvfb"), xvfbArguments(number))
    {
        if (!xvfb.line.isEmpty())
            display.emplace("DISPLAY", ":" + xvfb.line);
    }
    bool up() const { return display.has_value(); }
};

void sync(xcb_connection_t* c)
{
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
}

} // namespace

TEST(X11Windows, ListsTopLevelWindowsWithTheirProcessAndPlace)
{
    Server server;
    if (!server.up())
        GTEST_SKIP() << "no Xvfb";
    const QByteArray name = qgetenv("DISPLAY");

    xcb_connection_t* c = xcb_connect(name.constData(), nullptr);
    ASSERT_FALSE(xcb_connection_has_error(c));
    makeWindow(c, 10, 20, 320, 240, 4242, true);
    makeWindow(c, 0, 0, 640, 480, 4243, false);
    makeWindow(c, 0, 0, 500, 500, std::nullopt, true);   // names no process: left out
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));

    auto list = platform::windows();
    ASSERT_TRUE(list.has_value());
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ((*list)[0].pid, 4242);
    EXPECT_EQ((*list)[0].bounds, QRect(10, 20, 320, 240));
    EXPECT_TRUE((*list)[0].onScreen);
    EXPECT_EQ((*list)[1].pid, 4243);
    EXPECT_FALSE((*list)[1].onScreen);

    // Bringing a process forward shows its hidden window.
    EXPECT_TRUE(platform::activateWindowsOf(4243));
    list = platform::windows();
    ASSERT_TRUE(list.has_value());
    EXPECT_TRUE((*list)[1].onScreen);
    EXPECT_FALSE(platform::activateWindowsOf(99999));
    xcb_disconnect(c);
}

// Without a window manager the window in front is the front-most one on
// screen; bringing a process forward puts its window there.
TEST(X11Windows, TheWindowInFrontIsTheFrontMostOnScreen)
{
    Server server;
    if (!server.up())
        GTEST_SKIP() << "no Xvfb";
    xcb_connection_t* c = xcb_connect(qgetenv("DISPLAY").constData(), nullptr);
    ASSERT_FALSE(xcb_connection_has_error(c));
    EXPECT_EQ(platform::windowOfInFront(4242), false);
    makeWindow(c, 0, 0, 800, 600, 4242, true);
    sync(c);
    EXPECT_EQ(platform::windowOfInFront(4242), true);
    makeWindow(c, 0, 0, 800, 600, 5151, true);
    makeWindow(c, 0, 0, 800, 600, 6161, false);   // above, but not on screen
    makeWindow(c, 0, 0, 500, 500, std::nullopt, true);   // names no process
    sync(c);
    EXPECT_EQ(platform::windowOfInFront(4242), false);
    EXPECT_EQ(platform::windowOfInFront(5151), true);
    EXPECT_EQ(platform::windowOfInFront(99999), false);
    ASSERT_TRUE(platform::activateWindowsOf(4242));
    EXPECT_EQ(platform::windowOfInFront(4242), true);
    EXPECT_EQ(platform::windowOfInFront(5151), false);
    xcb_disconnect(c);
}

TEST(X11Windows, NoDisplayMeansNoList)
{
    {
        ScopedEnv display("DISPLAY", std::nullopt);
        EXPECT_FALSE(platform::windows().has_value());
        EXPECT_FALSE(platform::activateWindowsOf(1));
        EXPECT_FALSE(platform::windowOfInFront(1).has_value());
    }
    {
        ScopedEnv display("DISPLAY", QByteArray(":4711"));   // nobody there
        EXPECT_FALSE(platform::windows().has_value());
    }
}

TEST(X11Windows, OneSampleIsOneRoundTripWhileTheWindowsStayTheSame)
{
    Server server;
    if (!server.up())
        GTEST_SKIP() << "no Xvfb";
    xcb_connection_t* c = xcb_connect(qgetenv("DISPLAY").constData(), nullptr);
    ASSERT_FALSE(xcb_connection_has_error(c));
    const xcb_window_t a = makeWindow(c, 10, 20, 800, 600, 4242, true);
    makeWindow(c, 30, 40, 640, 480, 4242, false);
    makeWindow(c, 0, 0, 900, 700, 5151, true);
    const xcb_window_t unnamed = makeWindow(c, 0, 0, 500, 500, std::nullopt, true);
    sync(c);

    quint64 trips = platform::windowServerRoundTrips();
    auto sample = platform::sampleWindowsOf(4242);
    ASSERT_TRUE(sample.has_value());
    EXPECT_LE(platform::windowServerRoundTrips() - trips, 3u);   // first look: connection, list, new windows
    ASSERT_EQ(sample->windows.size(), 2u);
    EXPECT_EQ(sample->windows[0].id, a);
    EXPECT_EQ(sample->windows[0].bounds, QRect(10, 20, 800, 600));
    EXPECT_TRUE(sample->windows[0].onScreen);
    EXPECT_TRUE(sample->windows[0].overrideRedirect);
    EXPECT_FALSE(sample->windows[1].onScreen);
    ASSERT_TRUE(sample->pointer.has_value());
    EXPECT_FALSE(sample->pointer->buttonDown);

    for (int i = 0; i < 3; ++i) {
        const uint32_t size[] = {static_cast<uint32_t>(810 + i), 600};
        xcb_configure_window(c, a, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, size);
        sync(c);
        trips = platform::windowServerRoundTrips();
        sample = platform::sampleWindowsOf(4242);
        ASSERT_TRUE(sample.has_value());
        EXPECT_EQ(platform::windowServerRoundTrips() - trips, 1u);
        EXPECT_EQ(sample->windows[0].bounds.width(), 810 + i);
    }

    // A window that names its process late, one that comes and one that goes.
    const uint32_t pid = 4242;
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, unnamed, atom(c, "_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1, &pid);
    const xcb_window_t added = makeWindow(c, 50, 60, 400, 300, 4242, true);
    xcb_destroy_window(c, a);
    sync(c);
    trips = platform::windowServerRoundTrips();
    sample = platform::sampleWindowsOf(4242);
    ASSERT_TRUE(sample.has_value());
    EXPECT_EQ(platform::windowServerRoundTrips() - trips, 2u);
    QList<quint32> ids;
    for (const auto& w : sample->windows)
        ids << w.id;
    EXPECT_EQ(ids.size(), 3);
    EXPECT_FALSE(ids.contains(a));
    EXPECT_TRUE(ids.contains(unnamed));
    EXPECT_TRUE(ids.contains(added));
    xcb_disconnect(c);
}

TEST(X11Windows, CloseRequestsGoOnlyToWindowsThatTakeThem)
{
    Server server;
    if (!server.up())
        GTEST_SKIP() << "no Xvfb";
    Daemon client(kit::buildDir() + QStringLiteral("/kit-bin/xresizer"),
                  {QStringLiteral("--still"), QStringLiteral("--at"), QStringLiteral("10"), QStringLiteral("20")});
    ASSERT_TRUE(client.line.startsWith("ready ")) << client.line.constData();
    const quint32 id = client.line.mid(6).toUInt();
    std::optional<pid_t> owner;
    for (const auto& w : platform::windows().value_or(std::vector<platform::WindowInfo>{}))
        if (w.id == id)
            owner = w.pid;
    ASSERT_TRUE(owner.has_value());
    EXPECT_FALSE(platform::windows()->empty());

    // A window that does not take WM_DELETE_WINDOW is left alone.
    xcb_connection_t* c = xcb_connect(qgetenv("DISPLAY").constData(), nullptr);
    const xcb_window_t plain = makeWindow(c, 0, 0, 300, 300, 7777, true);
    sync(c);
    EXPECT_FALSE(platform::requestCloseOf(7777));
    EXPECT_FALSE(platform::requestCloseOf(99999));

    // The client takes the request and closes.
    EXPECT_TRUE(platform::requestCloseOf(*owner));
    EXPECT_TRUE(kit::waitUntil([&] {
        const auto list = platform::windows();
        return list && std::none_of(list->begin(), list->end(), [&](const auto& w) { return w.id == id; });
    }, 10000));
    const auto left = platform::windows();
    ASSERT_TRUE(left.has_value());
    EXPECT_TRUE(std::any_of(left->begin(), left->end(), [&](const auto& w) { return w.id == plain; }));
    xcb_disconnect(c);
}

TEST(X11Windows, AServerThatGoesAwayGivesNoListAndNoCrash)
{
    auto server = std::make_unique<Server>(QString::number(1000 + ::getpid() % 20000));
    if (!server->up())
        GTEST_SKIP() << "no Xvfb";
    const QByteArray name = qgetenv("DISPLAY");
    xcb_connection_t* c = xcb_connect(name.constData(), nullptr);
    makeWindow(c, 0, 0, 640, 480, 4242, true);
    sync(c);
    ASSERT_TRUE(platform::sampleWindowsOf(4242).has_value());
    xcb_disconnect(c);
    server->display.reset();
    server.reset();   // the server ends
    ScopedEnv display("DISPLAY", name);
    EXPECT_FALSE(platform::sampleWindowsOf(4242).has_value());
    EXPECT_FALSE(platform::windows().has_value());
    EXPECT_FALSE(platform::requestCloseOf(4242));
}

TEST(X11Windows, AStoppedServerCostsOneShortWaitThenNoneUntilItAnswersAgain)
{
    Server server;
    if (!server.up())
        GTEST_SKIP() << "no Xvfb";
    xcb_connection_t* c = xcb_connect(qgetenv("DISPLAY").constData(), nullptr);
    ASSERT_FALSE(xcb_connection_has_error(c));
    makeWindow(c, 10, 20, 800, 600, 4242, true);
    sync(c);
    ASSERT_TRUE(platform::sampleWindowsOf(4242).has_value());
    EXPECT_FALSE(platform::windowServerWasLate());

    // A stopped server answers nothing: each call returns, without a list,
    // as one the server was late for; after the first, nothing more is
    // asked of the server until it has answered.
    server.xvfb.signal(SIGSTOP);
    EXPECT_FALSE(platform::sampleWindowsOf(4242).has_value());
    EXPECT_TRUE(platform::windowServerWasLate());
    const quint64 trips = platform::windowServerRoundTrips();
    for (int i = 0; i < 20; ++i) {
        EXPECT_FALSE(platform::sampleWindowsOf(4242).has_value());
        EXPECT_TRUE(platform::windowServerWasLate());
        EXPECT_FALSE(platform::windows().has_value());
        EXPECT_TRUE(platform::windowServerWasLate());
    }
    EXPECT_EQ(platform::windowServerRoundTrips(), trips);
    EXPECT_FALSE(platform::requestCloseOf(4242));

    // Going on, it answers again on the same connection.
    server.xvfb.signal(SIGCONT);
    ASSERT_TRUE(kit::waitUntil([] { return platform::sampleWindowsOf(4242).has_value(); }, 60000));
    EXPECT_FALSE(platform::windowServerWasLate());
    const auto sample = platform::sampleWindowsOf(4242);
    ASSERT_TRUE(sample.has_value());
    ASSERT_EQ(sample->windows.size(), 1u);
    EXPECT_EQ(sample->windows[0].bounds, QRect(10, 20, 800, 600));
    ASSERT_TRUE(platform::windows().has_value());
    xcb_disconnect(c);
}

TEST(X11Windows, AServerStoppedBeforeTheFirstConnectionHoldsNoCaller)
{
    Server server;
    if (!server.up())
        GTEST_SKIP() << "no Xvfb";
    server.xvfb.signal(SIGSTOP);
    // Its greeting never comes: the connection is on its way, no list.
    ScopedEnv display("DISPLAY", qgetenv("DISPLAY") + ".0");   // a name this process has no connection for yet
    EXPECT_FALSE(platform::windows().has_value());
    EXPECT_TRUE(platform::windowServerWasLate());
    EXPECT_FALSE(platform::sampleWindowsOf(4242).has_value());
    EXPECT_TRUE(platform::windowServerWasLate());
    server.xvfb.signal(SIGCONT);
    ASSERT_TRUE(kit::waitUntil([] { return platform::windows().has_value(); }, 60000));
    EXPECT_FALSE(platform::windowServerWasLate());
}
