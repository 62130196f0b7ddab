// Fuzz target: the control endpoint's event loop and dispatcher, fed by a controller file that
// behaves as gadgetfs's ep0 does, every event, request field, data stage, readiness and failure taken
// from the input. Beyond what the sanitizers catch it checks the order gadgetfs needs: events are read
// only while no request is open; a request with a data stage (host-to-device, wLength > 0) has only
// that stage read, into a bounded buffer; every other request ends with exactly one reply, stall or
// ack; nothing ends a request twice. A breach aborts with its reason.
#include <linux/usb/gadgetfs.h>
#include <poll.h>
#include <sanitizer/common_interface_defs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "board_paths.h"
#include "control_reply.h"
#include "descriptors.h"
#include "ep0_io.h"
#include "event_loop.h"
#include "image_slot.h"
#include "transfer_channel.h"

namespace {

// The fuzz input, taken from the front; zeros once it runs out.
struct input_stream {
    const uint8_t* data;
    size_t size;
    bool empty() const { return size == 0; }
    uint8_t u8() {
        if (size == 0) return 0;
        size--;
        return *data++;
    }
    uint16_t u16() { return static_cast<uint16_t>(u8() | u8() << 8); }
} in;

enum ep0_state {
    REQ_IDLE,      // no request open: events may be read
    REQ_OPEN,      // a SETUP was handed out; the daemon owes its end
    REQ_ENDED,     // the request has ended; nothing more until the next wait
    REQ_DATA_LOST, // its data stage never came; gadgetfs drops it when the host sends the next one
    REQ_CUT_OFF,   // the wait reported a request the daemon has not seen, open and stallable
};

ep0_state state;
usb_ctrlrequest open_request;
int suspends_unanswered; // SUSPEND events handed out whose zero-length read may come

// Reported where the sanitizers report (libFuzzer's -close_fd_mask leaves that channel open).
[[noreturn]] void breach(const char* what) {
    char text[200];
    snprintf(text, sizeof text, "ep0 order broken: %s (request %02x %02x wLength %u)", what,
             open_request.bRequestType, open_request.bRequest, open_request.wLength);
    __sanitizer_report_error_summary(text);
    abort();
}

bool gadgetfs_runs_data_stage(const usb_ctrlrequest& setup) {
    return !(setup.bRequestType & USB_DIR_IN) && setup.wLength > 0;
}

// A failure as gadgetfs reports one, or another the daemon must survive or give up on.
int some_error() {
    static const int errors[] = {EL2HLT, EIDRM, ECANCELED, EIO,   EINTR, EAGAIN,
                                 EBUSY,  ESRCH, EINVAL,    EBADF, EFAULT};
    return errors[in.u8() % (sizeof errors / sizeof errors[0])];
}

ssize_t fail(int error) {
    errno = error;
    return -1;
}

// Hands out up to `len` bytes of events: 0 to 5 records, the batch ending at a SETUP as in gadgetfs,
// sometimes with a partial record behind.
ssize_t deliver_events(uint8_t* buf, size_t len) {
    uint8_t batch[5 * sizeof(usb_gadgetfs_event) + sizeof(usb_gadgetfs_event)] = {};
    size_t filled = 0;
    int count = in.u8() % 6;
    for (int i = 0; i < count; i++) {
        usb_gadgetfs_event event{};
        uint8_t kind = in.u8() % 6;
        uint32_t type = kind < 5 ? kind : in.u16() | 0x100u;
        memcpy(&event.type, &type, sizeof type);
        if (type == GADGETFS_SETUP) {
            event.u.setup = {in.u8(), in.u8(), in.u16(), in.u16(), in.u16()};
            if (in.u8() % 2) event.u.setup.bRequestType &= ~USB_DIR_IN; // plenty of host-to-device requests
        } else {
            for (size_t b = 0; b < sizeof event.u; b++)
                reinterpret_cast<uint8_t*>(&event.u)[b] = in.u8();
        }
        memcpy(batch + filled, &event, sizeof event);
        filled += sizeof event;
        if (type == GADGETFS_SUSPEND) suspends_unanswered++;
        if (type == GADGETFS_SETUP) {
            state = REQ_OPEN;
            open_request = event.u.setup;
            break;
        }
    }
    if (state != REQ_OPEN && in.u8() % 8 == 0) filled += in.u8() % sizeof(usb_gadgetfs_event);
    if (filled > len) filled = len;
    memcpy(buf, batch, filled);
    return static_cast<ssize_t>(filled);
}

// The end of the open request by a reply, stall or ack; what the transfer returns comes from the input.
ssize_t end_request(ssize_t success) {
    state = REQ_ENDED;
    return in.u8() % 4 == 0 ? fail(some_error()) : success;
}

} // namespace

short ep0_poll(int, short) {
    if (state == REQ_OPEN) breach("waited for events with a request open");
    state = REQ_IDLE;
    if (in.empty()) return POLLIN;
    switch (in.u8() % 10) {
    case 0:
        state = REQ_CUT_OFF;
        return POLLOUT;
    case 1:
        return POLLHUP;
    case 2:
        return 0;
    case 3:
        return POLLERR;
    default:
        return POLLIN;
    }
}

ssize_t ep0_read(int, void* buf, size_t len) {
    if (len == 0) {
        switch (state) {
        case REQ_CUT_OFF:
            state = REQ_IDLE;
            return in.u8() % 2 ? 0 : fail(EL2HLT);
        case REQ_OPEN:
            if (gadgetfs_runs_data_stage(open_request))
                breach("zero-length read on a request whose data stage gadgetfs runs");
            return end_request(0);
        case REQ_IDLE:
            if (suspends_unanswered-- <= 0) breach("zero-length read with no request open");
            return fail(EINVAL);
        default:
            breach("zero-length read after the request ended");
        }
    }
    if (state != REQ_IDLE) breach("event read while a request is open or owed its end");
    if (in.empty()) return fail(EBADF); // the end of the input ends the loop
    suspends_unanswered = 0;
    if (in.u8() % 8 == 0) return fail(some_error());
    return deliver_events(static_cast<uint8_t*>(buf), len);
}

ssize_t ep0_write(int, const void* buf, size_t len) {
    if (state != REQ_OPEN) breach("write with no request open");
    if (gadgetfs_runs_data_stage(open_request)) breach("write on a request whose data stage gadgetfs runs");
    if (len > 512) breach("reply longer than any the daemon has");
    if (len > 0) {
        volatile uint8_t touch = static_cast<const uint8_t*>(buf)[len - 1]; // the whole reply is readable
        (void)touch;
    }
    return end_request(static_cast<ssize_t>(len));
}

ssize_t ep0_read_data(int, void* buf, size_t len) {
    if (state != REQ_OPEN || !gadgetfs_runs_data_stage(open_request))
        breach("data stage read without a data stage");
    size_t expected = open_request.wLength < DATA_STAGE_BUFFER ? open_request.wLength : DATA_STAGE_BUFFER;
    if (len != expected) breach("data stage read of the wrong length");
    if (in.u8() % 8 == 0) {
        state = REQ_DATA_LOST;
        return fail(in.u8() % 2 ? ETIMEDOUT : some_error());
    }
    // Bytes that would read as a SETUP event asking for a reboot, should they ever be taken for one.
    uint8_t* bytes = static_cast<uint8_t*>(buf);
    const uint8_t reboot_event[12] = {0xC0, 10, 0, 0, 0, 0, 4, 0, GADGETFS_SETUP, 0, 0, 0};
    size_t n = in.u8() % 2 ? len : len * in.u8() / 255;
    for (size_t i = 0; i < n; i++)
        bytes[i] = reboot_event[i % sizeof reboot_event];
    state = REQ_ENDED;
    return static_cast<ssize_t>(n);
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Nothing here may reach the board's files or run its tools.
    board_paths.ep_in = "/nonexistent/ep1in";
    board_paths.ep_out = "/nonexistent/ep1out";
    board_paths.firmware = "/nonexistent/firmware";
    board_paths.mmc_device = "/dev/null";
    board_paths.emmc_command = "true";
    board_paths.bridge_serial_command = "true";
    board_paths.bridge_led_command = "true %s";
    board_paths.reboot_command = "true";
    board_paths.shutdown_command = "true";
    init_endpoint_descriptors();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    in = {data, size};
    state = REQ_IDLE;
    suspends_unanswered = 0;
    thread_args.stop = 1; // no restart pause: no worker ever runs here
    handle_ep0(3);
    return 0;
}
