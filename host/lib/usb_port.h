// The seam under the host library: every USB transfer the library makes on one opened board goes
// through a usb_port. usb_link provides the one on libusb; unit tests script a device behind it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "host_status.h"

struct vendor_request;

// How a bulk transfer came back.
struct bulk_completion {
    pelko_status status; // PELKO_OK, or the failure; a cancelled transfer comes back PELKO_OK
    bool cancelled;      // taken back by cancel_transfers before it completed
    size_t actual;       // bytes moved, also by a failed or cancelled transfer
};

struct usb_port {
    virtual ~usb_port() = default;

    // A control transfer IN; *reply holds what came back. Failures as pelko_status.
    virtual pelko_status control_in(const vendor_request& request, unsigned timeout_ms,
                                    std::vector<uint8_t>* reply) = 0;
    // PELKO_OK when the board answers a standard request (GET_STATUS) within timeout_ms, else why
    // not (PELKO_ERROR_TIMEOUT, PELKO_ERROR_LINK_LOST, ...).
    virtual pelko_status answers(unsigned timeout_ms) = 0;

    // Queues a bulk transfer of length bytes behind the ones already queued on the endpoint; buffer
    // stays in use until the transfer comes back from wait_oldest. Length 0 sends a zero-length
    // packet on an OUT endpoint.
    virtual pelko_status submit(uint8_t endpoint, uint8_t* buffer, size_t length) = 0;
    // The oldest queued transfer once it has come back, oldest first; false when limit_ms passed
    // first (0: wait as long as it takes, for transfers that were cancelled).
    virtual bool wait_oldest(unsigned limit_ms, bulk_completion* done) = 0;
    // Takes back every queued transfer, newest first: a transfer can only have started once every
    // older one completed, so the bytes moved always form an unbroken run from the oldest.
    virtual void cancel_transfers() = 0;
    // Resets the host side of a bulk endpoint (clear halt), as the board resets its own.
    virtual void clear_halt(uint8_t endpoint) = 0;
};
