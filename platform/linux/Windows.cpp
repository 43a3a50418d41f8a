#include "platform/Windows.h"
#include "platform/linux/DesktopRecord.h"
#include "platform/TestSwitches.h"

#include <QByteArray>
#include <QFile>

#include <xcb/xcb.h>
#include <xcb/xcbext.h>

#include <poll.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

namespace platform {

namespace {

std::atomic<quint64> g_roundTrips{0};

// How long one call waits for the server's answers in all. A server that
// has not answered by then (stopped, swapped out, hung) gives no list for
// that call; the calls after it do not wait for it at all until it has
// answered again.
constexpr auto kAnswerTime = std::chrono::milliseconds(200);

// Whether the calling thread's last call found the server silent.
thread_local bool t_late = false;

// ---- the scripted list ----------------------------------------------------

bool parseNumber(const QByteArray& word, long long& out, long long low, long long high)
{
    auto r = std::from_chars(word.constData(), word.constData() + word.size(), out);
    return r.ec == std::errc() && r.ptr == word.constData() + word.size() && out > low && out < high;
}

// "pid x y width height [hidden] [override] [id=N]" per window, and
// "pointer x y [down]" for the pointer.
std::optional<WindowSample> scripted(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return std::nullopt;
    WindowSample out;
    quint32 next = 1;
    for (const QByteArray& raw : f.read(1024 * 1024).split('\n')) {
        const QList<QByteArray> w = raw.simplified().split(' ');
        if (w.size() >= 3 && w[0] == "pointer") {
            long long x = 0, y = 0;
            if (parseNumber(w[1], x, -100000, 100000) && parseNumber(w[2], y, -100000, 100000))
                out.pointer = PointerState{QPoint(static_cast<int>(x), static_cast<int>(y)), w.contains("down")};
            continue;
        }
        if (w.size() < 5)
            continue;
        long long v[5] = {};
        // Any process id the kernel can give (pid_max reaches 2^22).
        bool ok = parseNumber(w[0], v[0], 0, 0x7fffffff);
        for (int i = 1; i < 5 && ok; ++i)
            ok = parseNumber(w[i], v[i], -100000, 100000);
        if (!ok)
            continue;
        WindowInfo info;
        info.id = next++;
        info.pid = static_cast<pid_t>(v[0]);
        info.bounds = QRect(static_cast<int>(v[1]), static_cast<int>(v[2]), static_cast<int>(v[3]),
                            static_cast<int>(v[4]));
        info.onScreen = true;
        for (qsizetype i = 5; i < w.size(); ++i) {
            long long id = 0;
            if (w[i] == "hidden")
                info.onScreen = false;
            else if (w[i] == "override")
                info.overrideRedirect = true;
            else if (w[i].startsWith("id=") && parseNumber(w[i].mid(3), id, 0, 0x7fffffff))
                info.id = static_cast<quint32>(id);
        }
        out.windows.push_back(info);
    }
    return out;
}

QString scriptPath()
{
    return switches::value(switches::windows);
}

// ---- X11 ----------------------------------------------------------------

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
template <typename T>
using Reply = std::unique_ptr<T, FreeDeleter>;

// xcb_connect reads the server's greeting without a limit: it runs on a
// thread of its own, and a caller waits for it only until its deadline. A
// connection nobody wants any more when it is made is closed by its thread.
struct Connecting {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    bool abandoned = false;
    xcb_connection_t* conn = nullptr;
    int screen = 0;
    QByteArray display;

    static std::shared_ptr<Connecting> start(const QByteArray& display)
    {
        auto c = std::make_shared<Connecting>();
        c->display = display;
        std::thread([c] {
            int screen = 0;
            xcb_connection_t* conn = xcb_connect(c->display.constData(), &screen);
            std::lock_guard lock(c->mutex);
            if (c->abandoned) {
                if (conn)
                    xcb_disconnect(conn);
                return;
            }
            c->conn = conn;
            c->screen = screen;
            c->finished = true;
            c->done.notify_all();
        }).detach();
        return c;
    }
    // Gives the connection up, made or still on its way.
    void abandon()
    {
        std::lock_guard lock(mutex);
        abandoned = true;
        if (conn)
            xcb_disconnect(conn);
        conn = nullptr;
    }
};

class X11 {
public:
    ~X11() { disconnect(); }

    // The start of one call: its deadline, and whether a server that fell
    // silent before has answered since. False when it has not: the call
    // then has no list and waits for nothing.
    bool begin()
    {
        m_late = false;
        m_deadline = std::chrono::steady_clock::now() + kAnswerTime;
        if (!m_conn || !m_silentSince)
            return true;
        void* reply = nullptr;
        xcb_generic_error_t* error = nullptr;
        if (xcb_poll_for_reply(m_conn, *m_silentSince, &reply, &error)) {
            std::free(reply);
            std::free(error);
            m_silentSince.reset();
            return true;
        }
        if (xcb_connection_has_error(m_conn))
            return true;   // connect() makes a new one
        m_late = true;
        return false;
    }

    // The connection, made on first use and made anew after an error.
    bool connect()
    {
        m_broke = false;
        if (!begin())
            return false;
        const char* display = std::getenv("DISPLAY");
        const QByteArray wanted = display ? QByteArray(display) : QByteArray();
        if (m_conn && !xcb_connection_has_error(m_conn) && wanted == m_display)
            return true;
        disconnect();
        if (wanted.isEmpty())
            return false;
        if (m_connecting && m_connecting->display != wanted) {
            m_connecting->abandon();
            m_connecting.reset();
        }
        if (!m_connecting)
            m_connecting = Connecting::start(wanted);
        {
            std::unique_lock lock(m_connecting->mutex);
            if (!m_connecting->done.wait_until(lock, m_deadline, [this] { return m_connecting->finished; })) {
                m_late = true;
                return false;
            }
            m_conn = m_connecting->conn;
            m_connecting->conn = nullptr;
        }
        const int screenIndex = m_connecting->screen;
        m_connecting.reset();
        m_display = wanted;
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
        xcb_intern_atom_cookie_t cookies[kAtomCount];
        for (int i = 0; i < kAtomCount; ++i)
            cookies[i] = xcb_intern_atom(m_conn, 0, static_cast<uint16_t>(std::strlen(kAtomNames[i])), kAtomNames[i]);
        ++g_roundTrips;
        for (int i = 0; i < kAtomCount; ++i) {
            auto r = take<xcb_intern_atom_reply_t>(cookies[i]);
            m_atoms[i] = r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
        }
        if (m_late) {
            // Without its names the connection is of no use: a new one is
            // made once the server answers again.
            disconnect();
            return false;
        }
        return true;
    }

    bool late() const { return m_late; }

    std::optional<std::vector<WindowInfo>> list()
    {
        if (!connect())
            return std::nullopt;
        const ListAsk listAsk = askList();
        ++g_roundTrips;
        const std::vector<xcb_window_t> ids = collectList(listAsk);
        if (m_late)
            return std::nullopt;
        // Ask for everything at once, then collect the answers.
        std::vector<Ask> asks;
        asks.reserve(ids.size());
        for (xcb_window_t w : ids)
            asks.push_back(ask(w, true, true));
        ++g_roundTrips;
        std::vector<WindowInfo> out;
        out.reserve(ids.size());
        for (const Ask& a : asks) {
            const Answer answer = collect(a);
            if (answer.info && answer.pid && *answer.pid > 0) {
                WindowInfo info = *answer.info;
                info.pid = *answer.pid;
                out.push_back(info);
            }
        }
        if (m_late)
            return std::nullopt;
        return finish(std::move(out));
    }

    std::optional<WindowSample> sample(pid_t pid)
    {
        if (!connect())
            return std::nullopt;
        const pid_t alias = windowPidOf(pid);
        const auto mine = [pid, alias](pid_t owner) { return owner == pid || owner == alias; };
        // First round: the list, the pointer, the places of the windows
        // known to be the process's, and the owner of windows that named
        // none when last asked.
        const ListAsk listAsk = askList();
        const xcb_query_pointer_cookie_t pointerAsk = xcb_query_pointer(m_conn, m_root);
        std::vector<Ask> asks;
        for (const auto& [w, owner] : m_owners) {
            if (mine(owner))
                asks.push_back(ask(w, false, true));
            else if (owner == 0)
                asks.push_back(ask(w, true, false));
        }
        ++g_roundTrips;
        const std::vector<xcb_window_t> ids = collectList(listAsk);
        WindowSample out;
        if (m_late) {
            // The rest is not waited for; what was learnt of owners stays.
            xcb_discard_reply(m_conn, pointerAsk.sequence);
            for (const Ask& a : asks)
                collect(a);
            return std::nullopt;
        }
        if (auto p = take<xcb_query_pointer_reply_t>(pointerAsk)) {
            const uint16_t buttons = XCB_KEY_BUT_MASK_BUTTON_1 | XCB_KEY_BUT_MASK_BUTTON_2 | XCB_KEY_BUT_MASK_BUTTON_3
                | XCB_KEY_BUT_MASK_BUTTON_4 | XCB_KEY_BUT_MASK_BUTTON_5;
            out.pointer = PointerState{QPoint(p->root_x, p->root_y), (p->mask & buttons) != 0};
        }
        std::unordered_map<xcb_window_t, WindowInfo> places;
        std::vector<xcb_window_t> placeLater;
        for (const Ask& a : asks) {
            const Answer answer = collect(a);
            if (m_late)
                continue;
            if (a.place) {
                if (answer.info)
                    places.emplace(a.id, *answer.info);
            } else if (answer.pid) {
                m_owners[a.id] = *answer.pid;
                if (mine(*answer.pid))
                    placeLater.push_back(a.id);
            }
        }

        if (m_late)
            return std::nullopt;
        // Windows that came or went since the last look.
        std::unordered_set<xcb_window_t> listed(ids.begin(), ids.end());
        std::erase_if(m_owners, [&listed](const auto& e) { return !listed.contains(e.first); });
        std::vector<Ask> later;
        for (xcb_window_t w : ids) {
            if (!m_owners.contains(w))
                later.push_back(ask(w, true, true));
        }
        for (xcb_window_t w : placeLater)
            later.push_back(ask(w, false, true));
        if (!later.empty()) {
            ++g_roundTrips;
            for (const Ask& a : later) {
                const Answer answer = collect(a);
                if (m_late)
                    continue;
                if (a.owner)
                    m_owners[a.id] = answer.pid.value_or(0);
                const pid_t owner = m_owners.contains(a.id) ? m_owners[a.id] : 0;
                if (answer.info && mine(owner))
                    places.emplace(a.id, *answer.info);
            }
        }
        for (xcb_window_t w : ids) {
            auto it = places.find(w);
            if (it == places.end())
                continue;
            WindowInfo info = it->second;
            info.pid = pid;
            out.windows.push_back(info);
        }
        if (m_late || !finish(true))
            return std::nullopt;
        return out;
    }

    bool activate(pid_t pid)
    {
        auto all = list();
        if (!all)
            return false;
        const bool managed = hasWindowManager();
        const pid_t alias = windowPidOf(pid);
        bool any = false;
        for (const WindowInfo& w : *all) {
            if (w.pid != pid && w.pid != alias)
                continue;
            any = true;
            xcb_map_window(m_conn, w.id);
            if (managed && atom(kActive) != XCB_ATOM_NONE) {
                // source 2: a pager, i.e. the user's wish
                sendToRoot(w.id, atom(kActive), {2, XCB_CURRENT_TIME});
            } else {
                const uint32_t above = XCB_STACK_MODE_ABOVE;
                xcb_configure_window(m_conn, w.id, XCB_CONFIG_WINDOW_STACK_MODE, &above);
            }
        }
        sync();
        return any;
    }

    // The window manager's active window is one of the process's; without
    // a window manager (or one that names none), the front-most window on
    // screen is.
    std::optional<bool> inFront(pid_t pid)
    {
        auto all = list();
        if (!all)
            return std::nullopt;
        const pid_t alias = windowPidOf(pid);
        const auto mine = [pid, alias](const WindowInfo& w) { return w.pid == pid || w.pid == alias; };
        std::optional<bool> out;
        if (hasWindowManager() && atom(kActive) != XCB_ATOM_NONE) {
            ++g_roundTrips;
            auto r = take<xcb_get_property_reply_t>(xcb_get_property(m_conn, 0, m_root, atom(kActive), XCB_ATOM_WINDOW, 0, 1));
            if (m_late)
                return std::nullopt;
            if (r && r->format == 32 && xcb_get_property_value_length(r.get()) >= 4) {
                const xcb_window_t active = *static_cast<const xcb_window_t*>(xcb_get_property_value(r.get()));
                out = std::any_of(all->begin(), all->end(), [&](const WindowInfo& w) { return w.id == active && mine(w); });
            }
        }
        if (!out) {
            // The list is in stacking order, front-most last.
            auto front = std::find_if(all->rbegin(), all->rend(), [](const WindowInfo& w) { return w.onScreen; });
            out = front != all->rend() && mine(*front);
        }
        if (!finish(true))
            return std::nullopt;
        return out;
    }

    bool close(pid_t pid)
    {
        auto all = list();
        if (!all)
            return false;
        // Only windows that say they take a close request get one: a window
        // manager asked to close any other would cut its program off.
        struct Candidate {
            xcb_window_t id;
            xcb_get_property_cookie_t protocols;
        };
        std::vector<Candidate> candidates;
        const pid_t alias = windowPidOf(pid);
        for (const WindowInfo& w : *all) {
            if ((w.pid == pid || w.pid == alias) && !w.overrideRedirect)
                candidates.push_back({w.id, xcb_get_property(m_conn, 0, w.id, atom(kProtocols), XCB_ATOM_ATOM, 0, 64)});
        }
        const bool managed = !candidates.empty() && hasWindowManager() && atom(kCloseWindow) != XCB_ATOM_NONE;
        bool any = false;
        for (const Candidate& c : candidates) {
            auto protocols = take<xcb_get_property_reply_t>(c.protocols);
            if (!hasAtom(protocols.get(), atom(kDeleteWindow)))
                continue;
            any = true;
            if (managed) {
                sendToRoot(c.id, atom(kCloseWindow), {XCB_CURRENT_TIME, 2});
            } else {
                xcb_client_message_event_t ev{};
                ev.response_type = XCB_CLIENT_MESSAGE;
                ev.format = 32;
                ev.window = c.id;
                ev.type = atom(kProtocols);
                ev.data.data32[0] = atom(kDeleteWindow);
                ev.data.data32[1] = XCB_CURRENT_TIME;
                xcb_send_event(m_conn, 0, c.id, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&ev));
            }
        }
        sync();
        return any;
    }

private:
    enum {
        kStacking,
        kClientList,
        kPid,
        kActive,
        kState,
        kHidden,
        kWmCheck,
        kCloseWindow,
        kProtocols,
        kDeleteWindow,
        kAtomCount
    };
    static constexpr const char* kAtomNames[kAtomCount] = {
        "_NET_CLIENT_LIST_STACKING", "_NET_CLIENT_LIST", "_NET_WM_PID",       "_NET_ACTIVE_WINDOW",
        "_NET_WM_STATE",             "_NET_WM_STATE_HIDDEN", "_NET_SUPPORTING_WM_CHECK", "_NET_CLOSE_WINDOW",
        "WM_PROTOCOLS",              "WM_DELETE_WINDOW"};

    struct ListAsk {
        xcb_get_property_cookie_t stacking;
        xcb_get_property_cookie_t clients;
        xcb_query_tree_cookie_t tree;
    };

    // What is asked about one window: its owner, its place, or both.
    struct Ask {
        xcb_window_t id = 0;
        bool owner = false;
        bool place = false;
        xcb_get_property_cookie_t pid{};
        xcb_get_property_cookie_t state{};
        xcb_get_window_attributes_cookie_t attrs{};
        xcb_get_geometry_cookie_t geometry{};
        xcb_translate_coordinates_cookie_t origin{};
    };
    struct Answer {
        std::optional<pid_t> pid;          // asked and named (0: names none)
        std::optional<WindowInfo> info;    // asked and the window is there
    };

    xcb_atom_t atom(int i) const { return m_atoms[i]; }

    // The answer to one request, waited for until the call's deadline; an
    // error that comes instead (a window that went away between two
    // requests gives one) is freed, as errors left unclaimed would pile up
    // in the connection's queue. Once the server has let the deadline pass,
    // the call's remaining answers are not waited for but dropped when they
    // come, and one request is sent whose answer tells a later call that
    // the server is back.
    void* answer(unsigned int sequence)
    {
        if (m_late || !m_conn) {
            if (m_conn)
                xcb_discard_reply(m_conn, sequence);
            return nullptr;
        }
        if (xcb_flush(m_conn) <= 0)
            return nullptr;
        for (;;) {
            void* reply = nullptr;
            xcb_generic_error_t* error = nullptr;
            if (xcb_poll_for_reply(m_conn, sequence, &reply, &error)) {
                std::free(error);
                return reply;
            }
            if (xcb_connection_has_error(m_conn))
                return nullptr;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(m_deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                xcb_discard_reply(m_conn, sequence);
                m_late = true;
                m_silentSince = xcb_get_input_focus(m_conn).sequence;
                xcb_flush(m_conn);
                return nullptr;
            }
            pollfd p{xcb_get_file_descriptor(m_conn), POLLIN, 0};
            ::poll(&p, 1, static_cast<int>(left.count()) + 1);
        }
    }
    template <typename T, typename Cookie>
    Reply<T> take(Cookie cookie)
    {
        return Reply<T>(static_cast<T*>(answer(cookie.sequence)));
    }

    void disconnect()
    {
        if (m_conn)
            xcb_disconnect(m_conn);
        m_conn = nullptr;
        m_silentSince.reset();
        m_owners.clear();
    }

    // The window manager's client lists and the root's children, asked
    // together; the first of them that the server has is used.
    ListAsk askList()
    {
        ListAsk a{};
        a.stacking = xcb_get_property(m_conn, 0, m_root, atom(kStacking), XCB_ATOM_WINDOW, 0, 16384);
        a.clients = xcb_get_property(m_conn, 0, m_root, atom(kClientList), XCB_ATOM_WINDOW, 0, 16384);
        a.tree = xcb_query_tree(m_conn, m_root);
        return a;
    }

    // The window manager's client list, front-most last; without one, the
    // root's children in stacking order (bottom first).
    std::vector<xcb_window_t> collectList(const ListAsk& a)
    {
        std::vector<xcb_window_t> out;
        bool found = false;
        for (xcb_get_property_cookie_t cookie : {a.stacking, a.clients}) {
            auto r = take<xcb_get_property_reply_t>(cookie);
            if (found || !r || r->format != 32 || r->type == XCB_ATOM_NONE)
                continue;
            const auto* w = static_cast<const xcb_window_t*>(xcb_get_property_value(r.get()));
            out.assign(w, w + xcb_get_property_value_length(r.get()) / 4);
            found = true;
        }
        auto tree = take<xcb_query_tree_reply_t>(a.tree);
        if (!found && tree) {
            const xcb_window_t* c = xcb_query_tree_children(tree.get());
            out.assign(c, c + xcb_query_tree_children_length(tree.get()));
        }
        return out;
    }

    Ask ask(xcb_window_t w, bool owner, bool place)
    {
        Ask a;
        a.id = w;
        a.owner = owner;
        a.place = place;
        if (owner)
            a.pid = xcb_get_property(m_conn, 0, w, atom(kPid), XCB_ATOM_CARDINAL, 0, 1);
        if (place) {
            a.state = xcb_get_property(m_conn, 0, w, atom(kState), XCB_ATOM_ATOM, 0, 64);
            a.attrs = xcb_get_window_attributes(m_conn, w);
            a.geometry = xcb_get_geometry(m_conn, w);
            a.origin = xcb_translate_coordinates(m_conn, w, m_root, 0, 0);
        }
        return a;
    }

    Answer collect(const Ask& a)
    {
        Answer out;
        if (a.owner) {
            auto pid = take<xcb_get_property_reply_t>(a.pid);
            if (pid && pid->format == 32 && xcb_get_property_value_length(pid.get()) >= 4) {
                const uint32_t v = *static_cast<const uint32_t*>(xcb_get_property_value(pid.get()));
                out.pid = v > 0 && v <= 0x3fffffff ? static_cast<pid_t>(v) : 0;
            } else {
                out.pid = 0;
            }
        }
        if (a.place) {
            auto state = take<xcb_get_property_reply_t>(a.state);
            auto attrs = take<xcb_get_window_attributes_reply_t>(a.attrs);
            auto geo = take<xcb_get_geometry_reply_t>(a.geometry);
            auto origin = take<xcb_translate_coordinates_reply_t>(a.origin);
            if (attrs && geo) {
                WindowInfo info;
                info.id = a.id;
                const int x = origin ? origin->dst_x : geo->x;
                const int y = origin ? origin->dst_y : geo->y;
                info.bounds = QRect(x, y, geo->width, geo->height);
                info.onScreen = attrs->map_state == XCB_MAP_STATE_VIEWABLE && !hasAtom(state.get(), atom(kHidden));
                info.overrideRedirect = attrs->override_redirect != 0;
                out.info = info;
            }
        }
        return out;
    }

    // Frees what the server sent unasked (errors of requests whose replies
    // nobody waits for) and drops a broken connection.
    bool finish(bool ok)
    {
        while (xcb_generic_event_t* e = xcb_poll_for_event(m_conn))
            std::free(e);
        if (xcb_connection_has_error(m_conn)) {
            disconnect();
            m_broke = true;
            return false;
        }
        return ok;
    }
    std::optional<std::vector<WindowInfo>> finish(std::vector<WindowInfo>&& out)
    {
        if (!finish(true))
            return std::nullopt;
        return std::move(out);
    }

    // A round trip: everything sent before has been done when it returns.
    void sync()
    {
        ++g_roundTrips;
        take<xcb_get_input_focus_reply_t>(xcb_get_input_focus(m_conn));
        finish(true);
    }

    void sendToRoot(xcb_window_t window, xcb_atom_t type, std::initializer_list<uint32_t> data)
    {
        xcb_client_message_event_t ev{};
        ev.response_type = XCB_CLIENT_MESSAGE;
        ev.format = 32;
        ev.window = window;
        ev.type = type;
        int i = 0;
        for (uint32_t v : data)
            ev.data.data32[i++] = v;
        xcb_send_event(m_conn, 0, m_root, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                       reinterpret_cast<const char*>(&ev));
    }

    bool hasWindowManager()
    {
        if (atom(kWmCheck) == XCB_ATOM_NONE)
            return false;
        ++g_roundTrips;
        auto r = take<xcb_get_property_reply_t>(xcb_get_property(m_conn, 0, m_root, atom(kWmCheck), XCB_ATOM_WINDOW, 0, 1));
        return r && xcb_get_property_value_length(r.get()) >= 4;
    }

    static bool hasAtom(xcb_get_property_reply_t* r, xcb_atom_t wanted)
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

public:
    // Whether the last call found its connection broken (the server ended
    // or was restarted): worth one more try on a new connection.
    bool broke() const { return m_broke; }

private:
    xcb_connection_t* m_conn = nullptr;
    std::shared_ptr<Connecting> m_connecting;
    std::chrono::steady_clock::time_point m_deadline;
    // The server let this call's deadline pass.
    bool m_late = false;
    // The request sent when the server fell silent, until its answer came.
    std::optional<unsigned int> m_silentSince;
    bool m_broke = false;
    QByteArray m_display;
    xcb_window_t m_root = 0;
    xcb_atom_t m_atoms[kAtomCount] = {};
    // The owner of every listed window as last asked (0: it named none,
    // so it is asked again on the next sample).
    std::unordered_map<xcb_window_t, pid_t> m_owners;
};

std::mutex g_mutex;

X11& x11()
{
    static X11 x;
    return x;
}

// Runs a call on the connection, and once more on a new one when the old
// connection turned out to be broken.
template <typename Fn>
auto withServer(Fn fn)
{
    std::lock_guard lock(g_mutex);
    auto result = fn(x11());
    if (!result && x11().broke() && !x11().late())
        result = fn(x11());
    t_late = !result && x11().late();
    return result;
}

} // namespace

std::optional<std::vector<WindowInfo>> windows()
{
    t_late = false;
    const QString path = scriptPath();
    if (!path.isEmpty()) {
        auto s = scripted(path);
        if (!s)
            return std::nullopt;
        return std::move(s->windows);
    }
    return withServer([](X11& x) { return x.list(); });
}

pid_t windowPidOf(pid_t pid)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/status", pid);
    const int fd = pid > 0 ? ::open(path, O_RDONLY | O_CLOEXEC) : -1;
    if (fd < 0)
        return pid;
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0)
        return pid;
    buf[n] = '\0';
    const char* line = std::strstr(buf, "\nNSpid:");
    if (!line)
        return pid;
    line += 8;
    const char* end = std::strchr(line, '\n');
    pid_t last = pid;
    while (line && *line && (!end || line < end)) {
        char* next = nullptr;
        const long v = std::strtol(line, &next, 10);
        if (next == line)
            break;
        if (v > 0)
            last = static_cast<pid_t>(v);
        line = next;
    }
    return last;
}

std::optional<WindowSample> sampleWindowsOf(pid_t pid)
{
    t_late = false;
    const QString path = scriptPath();
    if (!path.isEmpty()) {
        auto s = scripted(path);
        if (s) {
            const pid_t alias = windowPidOf(pid);
            std::erase_if(s->windows, [pid, alias](const WindowInfo& w) { return w.pid != pid && w.pid != alias; });
            for (WindowInfo& w : s->windows)
                w.pid = pid;
        }
        return s;
    }
    return withServer([pid](X11& x) { return x.sample(pid); });
}

bool activateWindowsOf(pid_t pid)
{
    recordDesktop(QStringLiteral("activate %1").arg(pid));
    if (!scriptPath().isEmpty()) {
        auto all = windows();
        const pid_t alias = windowPidOf(pid);
        return all && std::any_of(all->begin(), all->end(), [pid, alias](const WindowInfo& w) { return w.pid == pid || w.pid == alias; });
    }
    return withServer([pid](X11& x) { return x.activate(pid); });
}

std::optional<bool> windowOfInFront(pid_t pid)
{
    if (!scriptPath().isEmpty()) {
        // A scripted list knows no active window: a window of the process
        // on screen stands for it.
        auto all = windows();
        if (!all)
            return std::nullopt;
        const pid_t alias = windowPidOf(pid);
        return std::any_of(all->begin(), all->end(), [pid, alias](const WindowInfo& w) {
            return (w.pid == pid || w.pid == alias) && w.onScreen;
        });
    }
    return withServer([pid](X11& x) { return x.inFront(pid); });
}

bool requestCloseOf(pid_t pid)
{
    recordDesktop(QStringLiteral("close %1").arg(pid));
    if (!scriptPath().isEmpty()) {
        auto all = windows();
        const pid_t alias = windowPidOf(pid);
        return all && std::any_of(all->begin(), all->end(), [pid, alias](const WindowInfo& w) {
                   return (w.pid == pid || w.pid == alias) && !w.overrideRedirect;
               });
    }
    return withServer([pid](X11& x) { return x.close(pid); });
}

bool windowServerWasLate()
{
    return t_late;
}

quint64 windowServerRoundTrips()
{
    return g_roundTrips.load();
}

} // namespace platform
