#include "event_loop.h"

#include <poll.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "ep0_io.h"
#include "setup_dispatch.h"
#include "workers.h"

static constexpr int EVENTS_PER_READ = 5;

void handle_event(int fd, const usb_gadgetfs_event* event) {
    // Taken as a plain number: a type the enumeration lacks is no valid value of it.
    uint32_t type;
    memcpy(&type, &event->type, sizeof type);
    printf("Type:%d. ", static_cast<int>(type));
    switch (type) {
    case GADGETFS_CONNECT:
        puts("EP0 CONNECT");
        break;
    case GADGETFS_DISCONNECT:
        // Transfers in progress fail from here on; the workers leave until the next configuration.
        stop_workers();
        puts("EP0 DISCONNECT");
        break;
    case GADGETFS_SETUP:
        fputs("EP0 SETUP:", stdout);
        handle_setup_request(fd, &event->u.setup);
        break;
    case GADGETFS_SUSPEND:
        // The workers keep running: gadgetfs never reports the resume, and the host does not select
        // the configuration again afterwards, so workers stopped here would stay stopped.
        ep0_read(fd, nullptr, 0);
        puts("Suspend Request!");
        break;
    default: // GADGETFS_NOP and types this daemon does not know
        break;
    }
}

void handle_ep0(int fd) {
    usb_gadgetfs_event events[EVENTS_PER_READ];
    for (;;) {
        pollfd readable = {fd, POLLIN, 0};
        poll(&readable, 1, -1);
        ssize_t length = ep0_read(fd, events, sizeof events);
        if (length < 0) {
            fprintf(stderr, "Read error %d (%m)\n", static_cast<int>(length));
            return;
        }
        // Bytes of a record that did not arrive whole are dropped.
        int nevents = static_cast<int>(static_cast<size_t>(length) / sizeof(usb_gadgetfs_event));
        printf("%d event(s): ", nevents);
        for (int i = 0; i < nevents; i++) handle_event(fd, &events[i]);
        puts(".");
    }
}
