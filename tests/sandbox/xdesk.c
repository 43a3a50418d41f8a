/* A small X client for the display proxy's tests (xcb, the display of
 * DISPLAY and XAUTHORITY). Each mode prints its findings on standard
 * output, one line each:
 *
 *   xdesk own TEXT        take CLIPBOARD with a window of its own and hand
 *                         TEXT to whoever asks; "owner 0x…" once it owns
 *                         it; ends when its standard input closes
 *   xdesk paste           a window of its own asks for CLIPBOARD as text:
 *                         "got TEXT", or "none" (no owner, refused), or
 *                         "no answer" after 20 s
 *   xdesk focus WINDOW    give WINDOW (hexadecimal, 0 for None) the input
 *                         focus and print "focus 0x…" as the server has it
 *   xdesk grab            grab the server, print "grabbed", hold it until
 *                         standard input closes
 *   xdesk retain TITLE    keep what it makes after its end (RetainPermanent),
 *                         map an override-redirect window titled TITLE over
 *                         the screen, print "window 0x…" and end
 *   xdesk settings        warp the pointer, change its acceleration, its
 *                         buttons and the screen saver, force the saver,
 *                         kill the kept clients; "done" when the
 *                         connection still answers afterwards
 *   xdesk state           the user's side of it: pointer position,
 *                         acceleration, buttons, screen saver, one line
 *   xdesk connect N       open N connections at once: "connected K",
 *                         held until standard input closes
 *   xdesk takefocus TITLE a window as Wine makes them: WM_HINTS without
 *                         the input flag, WM_TAKE_FOCUS among its
 *                         protocols, and it sets the focus itself when the
 *                         window manager asks; "window 0x…" once mapped,
 *                         ends when standard input closes
 *   xdesk focused         the window that has the input focus, "0x…"
 *
 * All end with 2 when the display cannot be opened. */
#define _GNU_SOURCE
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include "xturn.h"

static xcb_connection_t* open_display(xcb_screen_t** screen)
{
    int number = 0;
    xcb_connection_t* c = xcb_connect(NULL, &number);
    if (xcb_connection_has_error(c)) {
        fprintf(stderr, "xdesk: cannot open the display %s\n", getenv("DISPLAY") ? getenv("DISPLAY") : "(none)");
        exit(2);
    }
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int i = 0; i < number && it.rem; ++i)
        xcb_screen_next(&it);
    *screen = it.data;
    return c;
}

static xcb_atom_t atom(xcb_connection_t* c, const char* name)
{
    xcb_intern_atom_reply_t* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, (uint16_t)strlen(name), name), NULL);
    const xcb_atom_t a = r ? r->atom : XCB_NONE;
    free(r);
    return a;
}

static xcb_window_t small_window(xcb_connection_t* c, xcb_screen_t* s, int override)
{
    const xcb_window_t w = xcb_generate_id(c);
    const uint32_t values[] = {s->white_pixel, (uint32_t)override, XCB_EVENT_MASK_PROPERTY_CHANGE};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, w, s->root, 0, 0, override ? s->width_in_pixels : 10, override ? s->height_in_pixels : 10, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, s->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
    return w;
}

static void wait_stdin(void)
{
    char buf[64];
    while (read(0, buf, sizeof buf) > 0) {
    }
}

static int own(const char* text)
{
    xcb_screen_t* s;
    xcb_connection_t* c = open_display(&s);
    const xcb_atom_t clipboard = atom(c, "CLIPBOARD"), targets = atom(c, "TARGETS"), utf8 = atom(c, "UTF8_STRING");
    const xcb_window_t w = small_window(c, s, 0);
    xcb_set_selection_owner(c, w, clipboard, XCB_CURRENT_TIME);
    xcb_get_selection_owner_reply_t* o = xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, clipboard), NULL);
    if (!o || o->owner != w) {
        printf("not owner\n");
        return 1;
    }
    free(o);
    printf("owner 0x%x\n", (unsigned)w);
    fflush(stdout);
    struct pollfd fds[2] = {{xcb_get_file_descriptor(c), POLLIN, 0}, {0, POLLIN, 0}};
    for (;;) {
        xcb_generic_event_t* e;
        while ((e = xcb_poll_for_event(c)) != NULL) {
            if ((e->response_type & 0x7f) == XCB_SELECTION_REQUEST) {
                const xcb_selection_request_event_t* r = (const xcb_selection_request_event_t*)e;
                xcb_selection_notify_event_t n;
                memset(&n, 0, sizeof n);
                n.response_type = XCB_SELECTION_NOTIFY;
                n.time = r->time;
                n.requestor = r->requestor;
                n.selection = r->selection;
                n.target = r->target;
                n.property = r->property ? r->property : r->target;
                if (r->target == targets) {
                    const xcb_atom_t list[] = {utf8, XCB_ATOM_STRING};
                    xcb_change_property(c, XCB_PROP_MODE_REPLACE, r->requestor, n.property, XCB_ATOM_ATOM, 32, 2, list);
                } else if (r->target == utf8 || r->target == XCB_ATOM_STRING) {
                    xcb_change_property(c, XCB_PROP_MODE_REPLACE, r->requestor, n.property, r->target, 8, (uint32_t)strlen(text), text);
                } else {
                    n.property = XCB_NONE;
                }
                xcb_send_event(c, 0, r->requestor, 0, (const char*)&n);
                xcb_flush(c);
            }
            free(e);
        }
        const int end = x_next_turn(c, fds);
        if (end >= 0)
            return end;
    }
}

static int paste(void)
{
    xcb_screen_t* s;
    xcb_connection_t* c = open_display(&s);
    const xcb_atom_t clipboard = atom(c, "CLIPBOARD"), property = atom(c, "XDESK_PASTE");
    const xcb_window_t w = small_window(c, s, 0);
    xcb_convert_selection(c, w, clipboard, XCB_ATOM_STRING, property, XCB_CURRENT_TIME);
    xcb_flush(c);
    const time_t until = time(NULL) + 20;
    while (time(NULL) < until) {
        xcb_generic_event_t* e = xcb_poll_for_event(c);
        if (!e) {
            if (xcb_connection_has_error(c))
                return 1;
            struct pollfd p = {xcb_get_file_descriptor(c), POLLIN, 0};
            poll(&p, 1, 200);
            continue;
        }
        if ((e->response_type & 0x7f) == XCB_SELECTION_NOTIFY) {
            const xcb_selection_notify_event_t* n = (const xcb_selection_notify_event_t*)e;
            if (n->property == XCB_NONE) {
                printf("none\n");
            } else {
                xcb_get_property_reply_t* r = xcb_get_property_reply(c, xcb_get_property(c, 1, w, n->property, XCB_ATOM_ANY, 0, 1024), NULL);
                printf("got %.*s\n", r ? xcb_get_property_value_length(r) : 0, r ? (const char*)xcb_get_property_value(r) : "");
                free(r);
            }
            free(e);
            return 0;
        }
        free(e);
    }
    printf("no answer\n");
    return 1;
}

static int focus(const char* id)
{
    xcb_screen_t* s;
    xcb_connection_t* c = open_display(&s);
    const xcb_window_t w = (xcb_window_t)strtoul(id, NULL, 16);
    xcb_set_input_focus(c, XCB_INPUT_FOCUS_NONE, w, XCB_CURRENT_TIME);
    xcb_get_input_focus_reply_t* r = xcb_get_input_focus_reply(c, xcb_get_input_focus(c), NULL);
    printf("focus 0x%x\n", r ? (unsigned)r->focus : 0u);
    free(r);
    xcb_disconnect(c);
    return 0;
}

static int grab(void)
{
    xcb_screen_t* s;
    xcb_connection_t* c = open_display(&s);
    xcb_grab_server(c);
    free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), NULL));
    printf("grabbed\n");
    fflush(stdout);
    wait_stdin();
    return 0;
}

static int retain(const char* title)
{
    xcb_screen_t* s;
    xcb_connection_t* c = open_display(&s);
    xcb_set_close_down_mode(c, XCB_CLOSE_DOWN_RETAIN_PERMANENT);
    const xcb_window_t w = small_window(c, s, 1);
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, (uint32_t)strlen(title), title);
    xcb_map_window(c, w);
    free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), NULL));
    printf("window 0x%x\n", (unsigned)w);
    xcb_disconnect(c);
    return 0;
}

static int settings(void)
{
    xcb_screen_t* s;
    xcb_connection_t* c = open_display(&s);
    xcb_warp_pointer(c, XCB_NONE, s->root, 0, 0, 0, 0, 7, 9);
    xcb_change_pointer_control(c, 9, 1, 4, 1, 1);
    xcb_set_screen_saver(c, 1, 1, XCB_BLANKING_PREFERRED, XCB_EXPOSURES_ALLOWED);
    xcb_force_screen_saver(c, XCB_SCREEN_SAVER_ACTIVE);
    const uint8_t buttons[] = {3, 2, 1};
    xcb_set_pointer_mapping_reply_t* m = xcb_set_pointer_mapping_reply(c, xcb_set_pointer_mapping(c, 3, buttons), NULL);
    free(m);
    xcb_kill_client(c, XCB_KILL_ALL_TEMPORARY);
    xcb_grab_server(c);
    xcb_ungrab_server(c);
    xcb_get_input_focus_reply_t* r = xcb_get_input_focus_reply(c, xcb_get_input_focus(c), NULL);
    printf("%s\n", r && !xcb_connection_has_error(c) ? "done" : "broken");
    free(r);
    xcb_disconnect(c);
    return 0;
}

static int state(void)
{
    xcb_screen_t* s;
    xcb_connection_t* c = open_display(&s);
    xcb_query_pointer_reply_t* p = xcb_query_pointer_reply(c, xcb_query_pointer(c, s->root), NULL);
    xcb_get_pointer_control_reply_t* a = xcb_get_pointer_control_reply(c, xcb_get_pointer_control(c), NULL);
    xcb_get_screen_saver_reply_t* v = xcb_get_screen_saver_reply(c, xcb_get_screen_saver(c), NULL);
    xcb_get_pointer_mapping_reply_t* m = xcb_get_pointer_mapping_reply(c, xcb_get_pointer_mapping(c), NULL);
    if (!p || !a || !v || !m)
        return 1;
    printf("pointer %d,%d acceleration %u/%u threshold %u saver %u buttons", p->root_x, p->root_y, a->acceleration_numerator,
           a->acceleration_denominator, a->threshold, v->timeout);
    for (int i = 0; i < xcb_get_pointer_mapping_map_length(m); ++i)
        printf(" %u", xcb_get_pointer_mapping_map(m)[i]);
    printf("\n");
    return 0;
}

static int connect_many(int n)
{
    int k = 0;
    for (int i = 0; i < n; ++i) {
        xcb_connection_t* c = xcb_connect(NULL, NULL);
        if (xcb_connection_has_error(c))
            continue;
        /* A round trip: a connection the proxy refused is gone by now. */
        xcb_get_input_focus_reply_t* r = xcb_get_input_focus_reply(c, xcb_get_input_focus(c), NULL);
        if (r && !xcb_connection_has_error(c))
            ++k;
        free(r);
    }
    printf("connected %d\n", k);
    fflush(stdout);
    wait_stdin();
    return 0;
}

static int take_focus(const char* title)
{
    xcb_screen_t* s;
    xcb_connection_t* c = open_display(&s);
    const xcb_atom_t protocols = atom(c, "WM_PROTOCOLS"), take = atom(c, "WM_TAKE_FOCUS"), del = atom(c, "WM_DELETE_WINDOW");
    const xcb_window_t w = xcb_generate_id(c);
    const uint32_t values[] = {s->white_pixel, XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_FOCUS_CHANGE};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, w, s->root, 10, 10, 300, 200, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, s->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, values);
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, (uint32_t)strlen(title), title);
    /* flags: InputHint | StateHint; input False; NormalState */
    const uint32_t hints[9] = {3, 0, 1, 0, 0, 0, 0, 0, 0};
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_HINTS, XCB_ATOM_WM_HINTS, 32, 9, hints);
    const xcb_atom_t list[] = {del, take};
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, protocols, XCB_ATOM_ATOM, 32, 2, list);
    xcb_map_window(c, w);
    xcb_flush(c);
    fprintf(stderr, "made 0x%x\n", (unsigned)w);
    struct pollfd fds[2] = {{xcb_get_file_descriptor(c), POLLIN, 0}, {0, POLLIN, 0}};
    int shown = 0;
    for (;;) {
        xcb_generic_event_t* e;
        while ((e = xcb_poll_for_event(c)) != NULL) {
            const uint8_t type = e->response_type & 0x7f;
            if (type == XCB_MAP_NOTIFY && !shown) {
                printf("window 0x%x\n", (unsigned)w);
                shown = 1;
            } else if (type == XCB_CLIENT_MESSAGE) {
                const xcb_client_message_event_t* m = (const xcb_client_message_event_t*)e;
                if (m->type == protocols && m->data.data32[0] == take)
                    xcb_set_input_focus(c, XCB_INPUT_FOCUS_PARENT, w, m->data.data32[1]);
                xcb_flush(c);
            }
            free(e);
        }
        const int end = x_next_turn(c, fds);
        if (end >= 0)
            return end;
    }
}

static int focused(void)
{
    xcb_screen_t* s;
    xcb_connection_t* c = open_display(&s);
    xcb_get_input_focus_reply_t* r = xcb_get_input_focus_reply(c, xcb_get_input_focus(c), NULL);
    printf("0x%x\n", r ? (unsigned)r->focus : 0u);
    free(r);
    return 0;
}

int main(int argc, char** argv)
{
    setvbuf(stdout, NULL, _IOLBF, 0);
    if (argc == 3 && strcmp(argv[1], "own") == 0)
        return own(argv[2]);
    if (argc == 2 && strcmp(argv[1], "paste") == 0)
        return paste();
    if (argc == 3 && strcmp(argv[1], "focus") == 0)
        return focus(argv[2]);
    if (argc == 2 && strcmp(argv[1], "grab") == 0)
        return grab();
    if (argc == 3 && strcmp(argv[1], "retain") == 0)
        return retain(argv[2]);
    if (argc == 2 && strcmp(argv[1], "settings") == 0)
        return settings();
    if (argc == 2 && strcmp(argv[1], "state") == 0)
        return state();
    if (argc == 3 && strcmp(argv[1], "connect") == 0)
        return connect_many(atoi(argv[2]));
    if (argc == 3 && strcmp(argv[1], "takefocus") == 0)
        return take_focus(argv[2]);
    if (argc == 2 && strcmp(argv[1], "focused") == 0)
        return focused();
    fprintf(stderr, "usage: xdesk own TEXT | paste | focus WINDOW | grab | retain TITLE | settings | state | connect N | takefocus TITLE | focused\n");
    return 2;
}
