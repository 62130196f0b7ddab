// The control-endpoint event loop of the main thread: reads gadgetfs event records from the
// controller file and acts on each; SETUP events go to handle_setup_request.
#pragma once

#include <linux/usb/gadgetfs.h>

// Acts on one event record (logs included), as the loop does for each record it reads.
// `setup_behind`: a SETUP event follows in the same batch. gadgetfs has handed that request out with
// the batch and a zero-length read would end it, so a SUSPEND then makes none.
void handle_event(int fd, const usb_gadgetfs_event* event, bool setup_behind = false);

// Serves events until the controller file fails for good (logged); a failure that follows from a
// request the host cut short is logged and the loop goes on.
void handle_ep0(int fd);
