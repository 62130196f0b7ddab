// Placeholder until the dispatcher lands; stall and ack are final.
#include "setup_dispatch.h"

#include <cstdio>

#include "ep0_io.h"

void stall(int fd, const usb_ctrlrequest* setup) {
    fprintf(stderr, "Stalled\n");
    if (setup->bRequestType & USB_DIR_IN)
        ep0_read(fd, nullptr, 0);
    else
        ep0_write(fd, nullptr, 0);
}

void ack(int fd) { ep0_read(fd, nullptr, 0); }

void handle_setup_request(int fd, const usb_ctrlrequest* setup) { stall(fd, setup); }
int init_ep(int*, int*) { return -1; }
