/*
 * Ends control requests on the controller file with the transfer that the request's direction
 * calls for. The setup packet and one shared flag decide together whether a transfer may still be
 * made, and stall, ack and send_reply test them before touching the file. For a request that
 * carries data, take_data_stage has to run first, since the other three then make no transfer.
 */
#include "control_reply.h"

#include <endian.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "ep0_io.h"

// Main thread only.
static bool request_already_ended = false;

bool has_data_stage(const usb_ctrlrequest* setup) {
    // wLength arrives little-endian. A bRequestType of 0x40 with wLength 18 gives true; 0xC0 with
    // the same length gives false, because there the board sends the data.
    return !(setup->bRequestType & USB_DIR_IN) && le16toh(setup->wLength) > 0;
}

void set_request_already_ended(bool ended) {
    request_already_ended = ended;
}

// Nothing more may go to the controller file for this request.
static bool has_ended(const usb_ctrlrequest* setup) {
    return request_already_ended || has_data_stage(setup);
}

bool take_data_stage(int fd, const usb_ctrlrequest* setup) {
    uint8_t data[DATA_STAGE_BUFFER];
    size_t wanted = le16toh(setup->wLength);
    // A wLength of 5000 reads at most 4096 bytes, and the log then shows 4096 of 5000.
    if (wanted > sizeof data) wanted = sizeof data;
    ssize_t n = ep0_read_data(fd, data, wanted);
    if (n < 0) {
        // %m prints the errno left by ep0_read_data, so no call that could change it may come in
        // between.
        fprintf(stderr, "Data stage of %d bytes not received (%m): request dropped\n",
                le16toh(setup->wLength));
        return false;
    }
    printf("Data stage: %d of %d bytes\n", static_cast<int>(n), le16toh(setup->wLength));
    return true;
}

void stall(int fd, const usb_ctrlrequest* setup) {
    if (request_already_ended) {
        fprintf(stderr, "Refused after it was acknowledged (too late to stall)\n");
        return;
    }
    if (has_data_stage(setup)) {
        fprintf(stderr, "Refused after its data stage (too late to stall)\n");
        return;
    }
    fprintf(stderr, "Stalled\n");
    if (setup->bRequestType & USB_DIR_IN)
        ep0_read(fd, nullptr, 0);
    else
        ep0_write(fd, nullptr, 0);
}

void ack(int fd, const usb_ctrlrequest* setup) {
    if (!has_ended(setup)) ep0_read(fd, nullptr, 0);
}

ssize_t send_reply(int fd, const usb_ctrlrequest* setup, const void* reply, size_t length) {
    if (has_ended(setup)) {
        // No system call has run here, so errno is set by hand for a caller that looks at it after
        // -1.
        errno = EPIPE;
        return -1;
    }
    return ep0_write(fd, reply, length);
}
