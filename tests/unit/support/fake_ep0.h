// A scripted controller file for the daemon's unit tests: records every transfer the daemon makes on
// it (reply, stall or ack, data stage told apart) and feeds waits and reads from a script.
#pragma once

#include <poll.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

struct ep0_transfer {
    enum kind_t { READ, WRITE, DATA } kind; // DATA: a read of a request's data stage
    size_t length;                          // bytes asked for (READ, DATA) or given (WRITE)
    std::vector<uint8_t> data;              // bytes written
};

// One step of the script: what the wait before a read reports, then what the read delivers.
struct ep0_step {
    std::vector<uint8_t> bytes;
    int error = 0;        // nonzero: the read fails with this errno
    short ready = POLLIN; // without POLLIN (or POLLERR) the wait alone takes the step
    ep0_step(std::vector<uint8_t> b = {}, int e = 0, short r = POLLIN)
        : bytes(std::move(b)), error(e), ready(r) {}
};

// Transfers recorded so far, oldest first.
extern std::vector<ep0_transfer> ep0_log;

// Event reads and data stage reads take the steps in order. Past the end a wait reports POLLIN, an
// event read fails with EBADF (which ends handle_ep0) and a data stage read delivers all it asks for
// (zeros). Zero-length reads (ack and stall) take their results from ep0_zero_read_errors.
extern std::vector<ep0_step> ep0_script;

// What zero-length reads return, in order: 0, or an errno for -1 (gadgetfs's EL2HLT when the read
// stalled a device-to-host request). Past the end they succeed.
extern std::vector<int> ep0_zero_read_errors;

void reset_fake_ep0();
