#include "platform/Windows.h"
#include "platform/linux/DesktopRecord.h"
#include "platform/TestSwitches.h"

#include <QByteArray>
#include <QFile>

#include <xcb/xcb.h>

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

namespace platform {

namespace {

// ---- the scripted list ----------------------------------------------------

std::optional<std::vector<WindowInfo>> scriptedWindows(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return std::nullopt;
    std::vector<WindowInfo> out;
    quint32 id = 1;
    for (const QByteArray& raw : f.read(1024 * 1024).split('\n')) {
        const QList<QByteArray> w = raw.simplified().split(' ');
        if (w.size() < 5)
            continue;
        long long v[5] = {};
        bool ok = true;
        for (int i = 0; i < 5 && ok; ++i) {
            auto r = std::from_chars(w[i].constData(), w[i].constData() + w[i].size(), v[i]);
            ok = r.ec == std::errc() && r.ptr == w[i].constData() + w[i].size() && v[i] > -100000 && v[i] < 100000;
        }
        if (!ok || v[0] <= 0)
            continue;
        WindowInfo info;
        info.id = id++;
        info.pid = static_cast<pid_t>(v[0]);
        info.bounds = QRect(static_cast<int>(v[1]), static_cast<int>(v[2]), static_cast<int>(v[3]),
                            static_cast<int>(v[4]));
        info.onScreen = !(w.size() > 5 && w[5] == "hidden");
        out.push_back(info);
    }
    return out;
}

// ---- X11 ----------------------------------------------------------------

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
template <typename T>
using Reply = std::unique_ptr<T, FreeDeleter>;

class X11 {
public:
    ~X11() { disconnect(); }

    // The connection, made on first use and made anew after an error.
    bool connect()
    {
        const char* display = std::getenv("DISPLAY");
        const QByteArray wanted = display ? QByteArray(display) : QByteArray();
        if (m_conn && !xcb_connection_has_error(m_conn) && wanted == m_display)
            return true;
        disconnect();
        if (wanted.isEmpty())
            return false;
        m_display = wanted;
        int screenIndex = 0;
        m_conn = xcb_connect(display, &screenIndex);
        if (!m_conn || xcb_connection_has_error(m_conn)) {
            disconnect();
            return false;
        }
        xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(m_conn));
        for (int i = 0; i < screenIndex && it.rem; ++i)
            xcb_screen_next(&it);
        if (!it.rem) {
            disconnect();
            return false;
        }
        m_root = it.data->root;
        const char* names[] = {"_NET_CLIENT_LIST_STACKING", "_NET_CLIENT_LIST", "_NET_WM_PID", "_NET_ACTIVE_WINDOW",
                               "_NET_WM_STATE", "_NET_WM_STATE_HIDDEN", "_NET_SUPPORTING_WM_CHECK"};
        xcb_intern_atom_cookie_t cookies[7];
        for (int i = 0; i < 7; ++i)
            cookies[i] = xcb_intern_atom(m_conn, 0, static_cast<uint16_t>(std::strlen(names[i])), names[i]);
        for (int i = 0; i < 7; ++i) {
            Reply<xcb_intern_atom_reply_t> r(xcb_intern_atom_reply(m_conn, cookies[i], nullptr));
            m_atoms[i] = r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
        }
        return true;
    }

    std::optional<std::vector<WindowInfo>> list()
    {
        if (!connect())
            return std::nullopt;
        std::vector<xcb_window_t> ids = clientList();
        std::vector<WindowInfo> out;
        out.reserve(ids.size());
        // Ask for everything at once, then collect the answers.
        struct Pending {
            xcb_window_t id;
            xcb_get_property_cookie_t pid;
            xcb_get_property_cookie_t state;
            xcb_get_window_attributes_cookie_t attrs;
            xcb_get_geometry_cookie_t geometry;
            xcb_translate_coordinates_cookie_t origin;
        };
        std::vector<Pending> pending;
        pending.reserve(ids.size());
        for (xcb_window_t w : ids)
            pending.push_back({w, xcb_get_property(m_conn, 0, w, atom(kPid), XCB_ATOM_CARDINAL, 0, 1),
                               xcb_get_property(m_conn, 0, w, atom(kState), XCB_ATOM_ATOM, 0, 64),
                               xcb_get_window_attributes(m_conn, w), xcb_get_geometry(m_conn, w),
                               xcb_translate_coordinates(m_conn, w, m_root, 0, 0)});
        for (const Pending& p : pending) {
            Reply<xcb_get_property_reply_t> pid(xcb_get_property_reply(m_conn, p.pid, nullptr));
            Reply<xcb_get_property_reply_t> state(xcb_get_property_reply(m_conn, p.state, nullptr));
            Reply<xcb_get_window_attributes_reply_t> attrs(xcb_get_window_attributes_reply(m_conn, p.attrs, nullptr));
            Reply<xcb_get_geometry_reply_t> geo(xcb_get_geometry_reply(m_conn, p.geometry, nullptr));
            Reply<xcb_translate_coordinates_reply_t> origin(
                xcb_translate_coordinates_reply(m_conn, p.origin, nullptr));
            if (!pid || pid->format != 32 || xcb_get_property_value_length(pid.get()) < 4 || !attrs || !geo)
                continue;
            WindowInfo info;
            info.id = p.id;
            info.pid = static_cast<pid_t>(*static_cast<const uint32_t*>(xcb_get_property_value(pid.get())));
            if (info.pid <= 0)
                continue;
            const int x = origin ? origin->dst_x : geo->x;
            const int y = origin ? origin->dst_y : geo->y;
            info.bounds = QRect(x, y, geo->width, geo->height);
            info.onScreen = attrs->map_state == XCB_MAP_STATE_VIEWABLE && !hasState(state.get(), atom(kHidden));
            out.push_back(info);
        }
        if (xcb_connection_has_error(m_conn)) {
            disconnect();
            return std::nullopt;
        }
        return out;
    }

    bool activate(pid_t pid)
    {
        auto all = list();
        if (!all)
            return false;
        const bool managed = atom(kWmCheck) != XCB_ATOM_NONE && hasWindowManager();
        bool any = false;
        for (const WindowInfo& w : *all) {
            if (w.pid != pid)
                continue;
            any = true;
            xcb_map_window(m_conn, w.id);
            if (managed && atom(kActive) != XCB_ATOM_NONE) {
                xcb_client_message_event_t ev{};
                ev.response_type = XCB_CLIENT_MESSAGE;
                ev.format = 32;
                ev.window = w.id;
                ev.type = atom(kActive);
                ev.data.data32[0] = 2;   // source: a pager, i.e. the user's wish
                ev.data.data32[1] = XCB_CURRENT_TIME;
                xcb_send_event(m_conn, 0, m_root,
                               XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                               reinterpret_cast<const char*>(&ev));
            } else {
                const uint32_t above = XCB_STACK_MODE_ABOVE;
                xcb_configure_window(m_conn, w.id, XCB_CONFIG_WINDOW_STACK_MODE, &above);
            }
        }
        // A round trip: everything above has been done when we return.
        Reply<xcb_get_input_focus_reply_t> sync(xcb_get_input_focus_reply(m_conn, xcb_get_input_focus(m_conn), nullptr));
        return any;
    }

private:
    enum { kStacking, kClientList, kPid, kActive, kState, kHidden, kWmCheck };

    xcb_atom_t atom(int i) const { return m_atoms[i]; }

    void disconnect()
    {
        if (m_conn)
            xcb_disconnect(m_conn);
        m_conn = nullptr;
    }

    bool hasWindowManager()
    {
        auto c = xcb_get_property(m_conn, 0, m_root, atom(kWmCheck), XCB_ATOM_WINDOW, 0, 1);
        Reply<xcb_get_property_reply_t> r(xcb_get_property_reply(m_conn, c, nullptr));
        return r && xcb_get_property_value_length(r.get()) >= 4;
    }

    static bool hasState(xcb_get_property_reply_t* r, xcb_atom_t wanted)
    {
        if (!r || wanted == XCB_ATOM_NONE || r->format != 32)
            return false;
        const int n = xcb_get_property_value_length(r) / 4;
        const auto* atoms = static_cast<const xcb_atom_t*>(xcb_get_property_value(r));
        for (int i = 0; i < n; ++i)
            if (atoms[i] == wanted)
                return true;
        return false;
    }

    // The window manager's client list, front-most last; without one, the
    // root's children in stacking order (bottom first).
    std::vector<xcb_window_t> clientList()
    {
        for (int which : {kStacking, kClientList}) {
            if (atom(which) == XCB_ATOM_NONE)
                continue;
            auto c = xcb_get_property(m_conn, 0, m_root, atom(which), XCB_ATOM_WINDOW, 0, 16384);
            Reply<xcb_get_property_reply_t> r(xcb_get_property_reply(m_conn, c, nullptr));
            if (r && r->format == 32 && xcb_get_property_value_length(r.get()) > 0) {
                const auto* w = static_cast<const xcb_window_t*>(xcb_get_property_value(r.get()));
                return {w, w + xcb_get_property_value_length(r.get()) / 4};
            }
        }
        Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(m_conn, xcb_query_tree(m_conn, m_root), nullptr));
        if (!tree)
            return {};
        const xcb_window_t* c = xcb_query_tree_children(tree.get());
        return {c, c + xcb_query_tree_children_length(tree.get())};
    }

    xcb_connection_t* m_conn = nullptr;
    QByteArray m_display;
    xcb_window_t m_root = 0;
    xcb_atom_t m_atoms[7] = {};
};

std::mutex g_mutex;

X11& x11()
{
    static X11 x;
    return x;
}

} // namespace

std::optional<std::vector<WindowInfo>> windows()
{
    const QString scripted = switches::value(switches::windows);
    if (!scripted.isEmpty())
        return scriptedWindows(scripted);
    std::lock_guard lock(g_mutex);
    return x11().list();
}

bool activateWindowsOf(pid_t pid)
{
    recordDesktop(QStringLiteral("activate %1").arg(pid));
    if (!switches::value(switches::windows).isEmpty()) {
        auto all = windows();
        if (!all)
            return false;
        for (const WindowInfo& w : *all)
            if (w.pid == pid)
                return true;
        return false;
    }
    std::lock_guard lock(g_mutex);
    return x11().activate(pid);
}

} // namespace platform
