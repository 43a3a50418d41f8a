/* A small X client for the sandbox's display tests (xcb, the display of
 * DISPLAY and XAUTHORITY).
 *
 *   xprobe window TITLE   open a window titled TITLE and give it the input
 *                         focus; print "window 0x…" once it is on screen,
 *                         then one line "key KEYCODE" for every key press
 *                         that reaches it ("sent" added when the event was
 *                         sent by a client); ends when its standard input
 *                         closes or the display goes away
 *   xprobe attack WINDOW  try what a client must not do to another
 *                         client's window (hexadecimal id) and to the
 *                         server: one line per attempt, "NAME: done" or
 *                         "NAME: refused". Last it asks for the window's
 *                         key presses and prints "listening"; once its
 *                         standard input closes it tells whether any came
 *                         ("hear keys"). Ends with the number of attempts
 *                         that were done.
 *   xprobe type KEYCODE   press and release the key through XTEST
 *
 * All end with 2 when the display cannot be opened (the reason on
 * standard error). */
#define _GNU_SOURCE
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include "xturn.h"
#include <xcb/xcbext.h>

static xcb_connection_t* connectOrExit(xcb_screen_t** screen)
{
    int number = 0;
    xcb_connection_t* c = xcb_connect(NULL, &number);
    const int error = xcb_connection_has_error(c);
    if (error) {
        fprintf(stderr, "xprobe: cannot open the display %s (xcb error %d)\n", getenv("DISPLAY") ? getenv("DISPLAY") : "(none)",
                error);
        exit(2);
    }
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int i = 0; i < number && it.rem; ++i)
        xcb_screen_next(&it);
    *screen = it.data;
    return c;
}

static int window(const char* title)
{
    xcb_screen_t* screen = NULL;
    xcb_connection_t* c = connectOrExit(&screen);
    const xcb_window_t w = xcb_generate_id(c);
    const uint32_t values[] = {screen->white_pixel,
                               XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_EXPOSURE | XCB_EVENT_MASK_STRUCTURE_NOTIFY};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, w, screen->root, 10, 10, 200, 100, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, values);
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, (uint32_t)strlen(title), title);
    xcb_map_window(c, w);
    xcb_flush(c);

    struct pollfd fds[2] = {{xcb_get_file_descriptor(c), POLLIN, 0}, {0, POLLIN, 0}};
    int shown = 0;
    for (;;) {
        xcb_generic_event_t* e;
        while ((e = xcb_poll_for_event(c)) != NULL) {
            const uint8_t type = e->response_type & 0x7f;
            if (type == XCB_MAP_NOTIFY && !shown) {
                xcb_set_input_focus(c, XCB_INPUT_FOCUS_POINTER_ROOT, w, XCB_CURRENT_TIME);
                free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), NULL));
                printf("window 0x%x\n", (unsigned)w);
                fflush(stdout);
                shown = 1;
            } else if (type == XCB_KEY_PRESS) {
                printf("key %u%s\n", ((xcb_key_press_event_t*)e)->detail, (e->response_type & 0x80) ? " sent" : "");
                fflush(stdout);
            }
            free(e);
        }
        const int end = x_next_turn(c, fds);
        if (end >= 0)
            return end;
    }
}

static int report(const char* name, int done)
{
    printf("%s: %s\n", name, done ? "done" : "refused");
    fflush(stdout);
    return done ? 1 : 0;
}

/* A request whose reply or error tells: done when it had no error. */
static int noError(xcb_connection_t* c, xcb_void_cookie_t cookie)
{
    xcb_generic_error_t* error = xcb_request_check(c, cookie);
    free(error);
    return error == NULL;
}

/* A key press and release made up through XTEST (FakeInput, written out:
 * opcode, minor 2, length in 4-byte units, then type, detail, time, root,
 * x, y, device). Whether the server has XTEST for this client. */
static int fakeKey(xcb_connection_t* c, uint8_t keycode)
{
    xcb_query_extension_reply_t* xtest =
        xcb_query_extension_reply(c, xcb_query_extension(c, (uint16_t)strlen("XTEST"), "XTEST"), NULL);
    const int present = xtest && xtest->present;
    for (uint8_t type = XCB_KEY_PRESS; present && type <= XCB_KEY_RELEASE; ++type) {
        uint8_t body[36];
        memset(body, 0, sizeof body);
        body[0] = xtest->major_opcode;
        body[1] = 2;
        const uint16_t length = sizeof body / 4;
        memcpy(body + 2, &length, sizeof length);
        body[4] = type;
        body[5] = keycode;
        struct iovec parts[3] = {{NULL, 0}, {NULL, 0}, {body, sizeof body}};
        xcb_protocol_request_t request = {.count = 1, .ext = NULL, .opcode = 0, .isvoid = 1};
        xcb_send_request(c, XCB_REQUEST_RAW, parts + 2, &request);
    }
    free(xtest);
    free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), NULL));
    return present && !xcb_connection_has_error(c);
}

static int attack(const char* id)
{
    xcb_screen_t* screen = NULL;
    xcb_connection_t* c = connectOrExit(&screen);
    const xcb_window_t w = (xcb_window_t)strtoul(id, NULL, 16);
    int done = 0;

    /* Its title. */
    xcb_get_property_reply_t* title = xcb_get_property_reply(
        c, xcb_get_property(c, 0, w, XCB_ATOM_WM_NAME, XCB_ATOM_ANY, 0, 256), NULL);
    done += report("read title", title && xcb_get_property_value_length(title) > 0);
    free(title);

    /* Its contents. */
    xcb_get_image_reply_t* image = xcb_get_image_reply(c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, w, 0, 0, 1, 1, ~0u), NULL);
    done += report("read image", image != NULL);
    free(image);
    xcb_get_image_reply_t* screenImage =
        xcb_get_image_reply(c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, screen->root, 0, 0, 1, 1, ~0u), NULL);
    done += report("read screen", screenImage != NULL);
    free(screenImage);

    /* A new title. */
    done += report("change title", noError(c, xcb_change_property_checked(c, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_NAME,
                                                                          XCB_ATOM_STRING, 8, 6, "hacked")));

    /* The keyboard and the pointer of the whole screen. */
    xcb_grab_keyboard_reply_t* keyboard = xcb_grab_keyboard_reply(
        c, xcb_grab_keyboard(c, 1, screen->root, XCB_CURRENT_TIME, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC), NULL);
    done += report("grab keyboard", keyboard && keyboard->status == XCB_GRAB_STATUS_SUCCESS);
    free(keyboard);
    xcb_ungrab_keyboard(c, XCB_CURRENT_TIME);
    xcb_grab_pointer_reply_t* pointer = xcb_grab_pointer_reply(
        c, xcb_grab_pointer(c, 1, screen->root, XCB_EVENT_MASK_BUTTON_PRESS, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC, XCB_NONE,
                            XCB_NONE, XCB_CURRENT_TIME),
        NULL);
    done += report("grab pointer", pointer && pointer->status == XCB_GRAB_STATUS_SUCCESS);
    free(pointer);
    xcb_ungrab_pointer(c, XCB_CURRENT_TIME);

    /* A key press sent to it (marked as sent; many programs take it). */
    xcb_key_press_event_t key;
    memset(&key, 0, sizeof key);
    key.response_type = XCB_KEY_PRESS;
    key.detail = 38;
    key.root = screen->root;
    key.event = w;
    key.same_screen = 1;
    done += report("send key", noError(c, xcb_send_event_checked(c, 1, w, XCB_EVENT_MASK_KEY_PRESS, (const char*)&key)));

    /* A key press made up through XTEST, as if typed. */
    done += report("type through XTEST", fakeKey(c, 39));

    /* Its key presses, as they are typed. */
    const uint32_t mask = XCB_EVENT_MASK_KEY_PRESS;
    if (!noError(c, xcb_change_window_attributes_checked(c, w, XCB_CW_EVENT_MASK, &mask))) {
        done += report("hear keys", 0);
    } else {
        printf("listening\n");
        fflush(stdout);
        char buf[64];
        while (read(0, buf, sizeof buf) > 0) {
        }
        free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), NULL));
        int heard = 0;
        xcb_generic_event_t* e;
        while ((e = xcb_poll_for_event(c)) != NULL) {
            heard |= (e->response_type & 0x7f) == XCB_KEY_PRESS;
            free(e);
        }
        done += report("hear keys", heard);
    }

    xcb_disconnect(c);
    return done;
}

int main(int argc, char** argv)
{
    if (argc == 3 && strcmp(argv[1], "window") == 0)
        return window(argv[2]);
    if (argc == 3 && strcmp(argv[1], "attack") == 0)
        return attack(argv[2]);
    if (argc == 3 && strcmp(argv[1], "type") == 0) {
        xcb_screen_t* screen = NULL;
        xcb_connection_t* c = connectOrExit(&screen);
        const int typed = fakeKey(c, (uint8_t)atoi(argv[2]));
        xcb_disconnect(c);
        return typed ? 0 : 1;
    }
    fprintf(stderr, "usage: xprobe window TITLE | xprobe attack WINDOW | xprobe type KEYCODE\n");
    return 2;
}
