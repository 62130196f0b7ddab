#include "event_loop.h"

#include <poll.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "control_reply.h"
#include "ep0_io.h"
#include "setup_dispatch.h"
#include "termination.h"
#include "workers.h"

static constexpr int EVENTS_PER_READ = 5;
// Failed waits and reads in a row, each followed by another try, before the loop gives up: none of
// them follows another without a host request in between, so a run this long means the controller
// file keeps failing on its own.
static constexpr int FAILURES_IN_A_ROW_MAX = 100;

// How the request finished unseen (below) was ended: its event, read next, is not served when the
// host was told it was refused, and is served without a transfer of its own when it was told it was
// acknowledged. Main thread only.
enum unseen_end { NOT_ENDED_UNSEEN, STALLED_UNSEEN, ACKED_UNSEEN };
static unseen_end ended_unseen = NOT_ENDED_UNSEEN;

// The event of a request ended unseen. Handing the event out opened the request again in gadgetfs:
// it is ended again at once, the same way, so that no request the host sends meanwhile is cut off by
// it while it is served.
static void handle_setup_ended_unseen(int fd, const usb_ctrlrequest* setup, unseen_end how) {
    bool data = has_data_stage(setup); // gadgetfs reports none such as open: not seen so far
    if (data)
        take_data_stage(fd, setup);
    else
        ep0_read(fd, nullptr, 0);
    if (how == STALLED_UNSEEN || data) {
        printf("Setup request %d %d already refused\n", setup->bRequestType, setup->bRequest);
        return;
    }
    fputs("(acknowledged already) ", stdout);
    set_request_already_ended(true);
    handle_setup_request(fd, setup);
    set_request_already_ended(false);
}

// Taken as a plain number: a type the enumeration lacks is no valid value of it.
static uint32_t event_type(const usb_gadgetfs_event* event) {
    uint32_t type;
    memcpy(&type, &event->type, sizeof type);
    return type;
}

void handle_event(int fd, const usb_gadgetfs_event* event, bool setup_behind) {
    uint32_t type = event_type(event);
    printf("Type:%d. ", static_cast<int>(type));
    switch (type) {
    case GADGETFS_CONNECT:
        ended_unseen = NOT_ENDED_UNSEEN; // gadgetfs emptied its queue
        puts("EP0 CONNECT");
        break;
    case GADGETFS_DISCONNECT:
        ended_unseen = NOT_ENDED_UNSEEN;
        // Transfers in progress fail from here on; the workers leave until the next configuration.
        stop_workers();
        puts("EP0 DISCONNECT");
        break;
    case GADGETFS_SETUP:
        fputs("EP0 SETUP:", stdout);
        if (ended_unseen != NOT_ENDED_UNSEEN) {
            unseen_end how = ended_unseen;
            ended_unseen = NOT_ENDED_UNSEEN;
            handle_setup_ended_unseen(fd, &event->u.setup, how);
            break;
        }
        handle_setup_request(fd, &event->u.setup);
        break;
    case GADGETFS_SUSPEND:
        // The workers keep running: gadgetfs never reports the resume, and the host does not select
        // the configuration again afterwards, so workers stopped here would stay stopped.
        if (!setup_behind) ep0_read(fd, nullptr, 0);
        puts("Suspend Request!");
        break;
    default: // GADGETFS_NOP and types this daemon does not know
        break;
    }
}

// Read failures that gadgetfs reports for a request the host cut short or for a wait that was cut
// short: the file still serves, and the next read goes on with the next event.
static bool is_protocol_hiccup(int error) {
    switch (error) {
    case EL2HLT:    // a read met a device-to-host request still open, and stalled it
    case EIDRM:     // the host sent a request before the one in hand was finished
    case ECANCELED: // the request in hand went away while its data stage was awaited
    case EIO:       // its data stage failed on the bus
    case EINTR:
    case EBUSY:
        return true;
    default:
        return false;
    }
}

// gadgetfs reports POLLOUT only while a request it handed out is still open and can be stalled. Every
// request the daemon reads is finished before it reads on, so this one came while the daemon was busy
// with the one before and cut it off; its SETUP event waits behind it and cannot be read until it is
// finished. A zero-length read stalls it if it is device-to-host (EL2HLT) and acknowledges it
// otherwise (a request with a data stage never reports POLLOUT). An acknowledged one is served when
// its event is read next, as the host was told; a stalled one is not.
static void finish_cut_off_request(int fd) {
    fprintf(stderr, "Finishing a request that cut off the one before\n");
    bool stalled = ep0_read(fd, nullptr, 0) < 0 && errno == EL2HLT;
    ended_unseen = stalled ? STALLED_UNSEEN : ACKED_UNSEEN;
}

void handle_ep0(int fd) {
    usb_gadgetfs_event events[EVENTS_PER_READ];
    int failures = 0;
    for (;;) {
        // Events are read only when gadgetfs says they are there: at any other time a read of the
        // controller file belongs to an open request and may return its data stage.
        short ready = ep0_poll(fd, POLLIN | POLLOUT);
        if (ready == 0) {
            if (termination_requested() || ++failures > FAILURES_IN_A_ROW_MAX) return;
            continue;
        }
        if (!(ready & (POLLIN | POLLERR | POLLNVAL))) {
            if (ready & POLLOUT) finish_cut_off_request(fd);
            continue; // POLLHUP alone: gadgetfs reported a cut-off request, which comes next
        }
        ssize_t length = ep0_read(fd, events, sizeof events);
        if (length < 0) {
            int error = errno;
            if (error == EAGAIN) continue; // reported, then gone (a bus reset empties the queue)
            fprintf(stderr, "Read error %d (%m)\n", static_cast<int>(length));
            if (!is_protocol_hiccup(error) || ++failures > FAILURES_IN_A_ROW_MAX) return;
            continue;
        }
        failures = 0;
        // Bytes of a record that did not arrive whole are dropped.
        int nevents = static_cast<int>(static_cast<size_t>(length) / sizeof(usb_gadgetfs_event));
        printf("%d event(s): ", nevents);
        int last_setup = -1;
        for (int i = 0; i < nevents; i++)
            if (event_type(&events[i]) == GADGETFS_SETUP) last_setup = i;
        for (int i = 0; i < nevents; i++)
            handle_event(fd, &events[i], i < last_setup);
        puts(".");
    }
}
