/* The wait of the small X clients of the sandbox tests that hold their
 * windows until their standard input closes. */
#pragma once

#include <poll.h>
#include <unistd.h>
#include <xcb/xcb.h>

/* Waits for X events or the end of standard input (fds: the connection,
 * then standard input): 1 when the connection broke, 0 when standard input
 * closed, -1 to handle the events and wait again. */
static inline int x_next_turn(xcb_connection_t* c, struct pollfd fds[2])
{
    if (xcb_connection_has_error(c))
        return 1;
    if (poll(fds, 2, -1) < 0)
        return -1;
    if (fds[1].revents) {
        char buf[64];
        if (read(0, buf, sizeof buf) <= 0)
            return 0;
    }
    return -1;
}
