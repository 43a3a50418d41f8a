// The window list against a real X server (Xvfb), no window manager.

#include "tests/services/ServicesFixture.h"

#include "platform/Windows.h"

#include <xcb/xcb.h>

#include <cstdlib>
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

} // namespace

TEST(X11Windows, ListsTopLevelWindowsWithTheirProcessAndPlace)
{
    Daemon server(QStringLiteral("/usr/bin/Xvfb"),
                  // Only the abstract socket: a socket folder in /tmp would stay.
                  {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-nolisten"), QStringLiteral("tcp"),
                   QStringLiteral("-nolisten"), QStringLiteral("unix"), QStringLiteral("-screen"), QStringLiteral("0"),
                   QStringLiteral("1280x800x24")});
    if (server.line.isEmpty())
        GTEST_SKIP() << "no Xvfb";
    const QByteArray name = ":" + server.line;
    ScopedEnv display("DISPLAY", name);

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

TEST(X11Windows, NoDisplayMeansNoList)
{
    {
        ScopedEnv display("DISPLAY", std::nullopt);
        EXPECT_FALSE(platform::windows().has_value());
        EXPECT_FALSE(platform::activateWindowsOf(1));
    }
    {
        ScopedEnv display("DISPLAY", QByteArray(":4711"));   // nobody there
        EXPECT_FALSE(platform::windows().has_value());
    }
}
