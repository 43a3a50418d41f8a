/*
 * A small X client for the window tests.
 *
 *   xresizer [--monitors] [--still] [--at X Y] [words...]
 *
 * --monitors  first divides the screen into two displays as RandR 1.5
 *             monitors: "Left" 0,0 1280x800 (primary, holding the output)
 *             and "Right" 1280,0 1024x768. The screen must be at least
 *             2304x800.
 * --still     keeps the window's size (no resize loop).
 * --at X Y    where the window starts (default 1400,100, on "Right").
 * words       ignored; they let the command line look like another program.
 *
 * It makes one top-level window with _NET_WM_PID and WM_DELETE_WINDOW,
 * maps it, prints "ready <window>" and then, unless --still, switches the
 * window between 800x600 and 1024x768 every 90 ms (so that most samples
 * taken every 0.25 s see a new size). SIGUSR1 moves the window to 100,100
 * (on "Left"); SIGUSR2 deletes the "Right" monitor. A
 * WM_DELETE_WINDOW message ends the program with status 0 after printing
 * "closed".
 */
#include <xcb/randr.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

#include <poll.h>
#include <sys/uio.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static volatile sig_atomic_t g_move = 0;
static volatile sig_atomic_t g_dropRight = 0;

static void onMove(int s) { (void)s; g_move = 1; }
static void onDrop(int s) { (void)s; g_dropRight = 1; }

static xcb_atom_t atom(xcb_connection_t* c, const char* name)
{
    xcb_intern_atom_reply_t* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, (uint16_t)strlen(name), name), NULL);
    xcb_atom_t a = r ? r->atom : XCB_ATOM_NONE;
    free(r);
    return a;
}

/* RRSetMonitor, sent by hand: libxcb 1.15's generated request gets its
   length wrong and breaks the connection. */
static int setMonitor(xcb_connection_t* c, xcb_window_t root, const char* name, int x, int y, int w, int h,
                      int primary, uint32_t output)
{
    struct {
        uint8_t major, minor;
        uint16_t length;
        uint32_t window;
        xcb_randr_monitor_info_t info;
        uint32_t output;
    } req;
    memset(&req, 0, sizeof req);
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_randr_id);
    if (!ext || !ext->present)
        return 0;
    req.major = ext->major_opcode;
    req.minor = XCB_RANDR_SET_MONITOR;
    req.length = (uint16_t)(sizeof req / 4 - (output ? 0 : 1));
    req.window = root;
    req.info.name = atom(c, name);
    req.info.primary = (uint8_t)primary;
    req.info.nOutput = output ? 1 : 0;
    req.info.x = (int16_t)x;
    req.info.y = (int16_t)y;
    req.info.width = (uint16_t)w;
    req.info.height = (uint16_t)h;
    req.info.width_in_millimeters = (uint32_t)(w / 4);
    req.info.height_in_millimeters = (uint32_t)(h / 4);
    req.output = output;
    struct iovec v[1];
    v[0].iov_base = &req;
    v[0].iov_len = req.length * 4u;
    xcb_protocol_request_t pr = {1, &xcb_randr_id, XCB_RANDR_SET_MONITOR, 1};
    xcb_void_cookie_t cookie = {xcb_send_request(c, XCB_REQUEST_CHECKED | XCB_REQUEST_RAW, v, &pr)};
    xcb_generic_error_t* e = xcb_request_check(c, cookie);
    free(e);
    return e == NULL;
}

static int divideScreen(xcb_connection_t* c, xcb_window_t root)
{
    xcb_randr_query_version_reply_t* v =
        xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 5), NULL);
    const int ok = v && (v->major_version > 1 || v->minor_version >= 5);
    free(v);
    if (!ok)
        return 0;
    xcb_randr_get_screen_resources_current_reply_t* res =
        xcb_randr_get_screen_resources_current_reply(c, xcb_randr_get_screen_resources_current(c, root), NULL);
    if (!res || xcb_randr_get_screen_resources_current_outputs_length(res) < 1) {
        free(res);
        return 0;
    }
    const uint32_t output = xcb_randr_get_screen_resources_current_outputs(res)[0];
    free(res);
    return setMonitor(c, root, "Left", 0, 0, 1280, 800, 1, output) &&
           setMonitor(c, root, "Right", 1280, 0, 1024, 768, 0, 0);
}

static long long nowMs(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

int main(int argc, char** argv)
{
    int monitors = 0, still = 0, x = 1400, y = 100;
    for (int i = 1; i < argc; ++i) {
        if (!strcmp(argv[i], "--monitors"))
            monitors = 1;
        else if (!strcmp(argv[i], "--still"))
            still = 1;
        else if (!strcmp(argv[i], "--at") && i + 2 < argc) {
            x = atoi(argv[i + 1]);
            y = atoi(argv[i + 2]);
            i += 2;
        }
    }
    signal(SIGUSR1, onMove);
    signal(SIGUSR2, onDrop);

    xcb_connection_t* c = xcb_connect(NULL, NULL);
    if (xcb_connection_has_error(c)) {
        fprintf(stderr, "xresizer: no display\n");
        return 2;
    }
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    if (monitors && !divideScreen(c, screen->root)) {
        fprintf(stderr, "xresizer: the server cannot divide the screen into monitors\n");
        return 3;
    }

    const xcb_window_t w = xcb_generate_id(c);
    const uint32_t mask = XCB_CW_EVENT_MASK;
    const uint32_t events[] = {XCB_EVENT_MASK_STRUCTURE_NOTIFY};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, w, screen->root, (int16_t)x, (int16_t)y, 800, 600, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, mask, events);
    const uint32_t pid = (uint32_t)getpid();
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, atom(c, "_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1, &pid);
    const xcb_atom_t protocols = atom(c, "WM_PROTOCOLS");
    const xcb_atom_t deleteWindow = atom(c, "WM_DELETE_WINDOW");
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, protocols, XCB_ATOM_ATOM, 32, 1, &deleteWindow);
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, 8, "xresizer");
    xcb_map_window(c, w);
    free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), NULL));
    printf("ready %u\n", (unsigned)w);
    fflush(stdout);

    int big = 0;
    long long next = nowMs() + 90;
    struct pollfd p = {xcb_get_file_descriptor(c), POLLIN, 0};
    for (;;) {
        long long wait = next - nowMs();
        if (wait < 0)
            wait = 0;
        poll(&p, 1, (int)wait);
        xcb_generic_event_t* e;
        while ((e = xcb_poll_for_event(c))) {
            if ((e->response_type & 0x7f) == XCB_CLIENT_MESSAGE) {
                xcb_client_message_event_t* m = (xcb_client_message_event_t*)e;
                if (m->type == protocols && m->data.data32[0] == deleteWindow) {
                    printf("closed\n");
                    fflush(stdout);
                    free(e);
                    xcb_disconnect(c);
                    return 0;
                }
            }
            free(e);
        }
        if (xcb_connection_has_error(c))
            return 4;
        if (g_move) {
            g_move = 0;
            const uint32_t place[] = {100, 100};
            xcb_configure_window(c, w, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, place);
            xcb_flush(c);
        }
        if (g_dropRight) {
            g_dropRight = 0;
            xcb_randr_delete_monitor(c, screen->root, atom(c, "Right"));
            xcb_flush(c);
        }
        if (!still && nowMs() >= next) {
            big = !big;
            const uint32_t size[] = {big ? 1024u : 800u, big ? 768u : 600u};
            xcb_configure_window(c, w, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, size);
            xcb_flush(c);
        }
        if (nowMs() >= next)
            next = nowMs() + 90;
    }
}
