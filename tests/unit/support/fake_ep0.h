// A scripted controller file for the daemon's unit tests: records every transfer the daemon makes on
// it (reply, stall or ack told apart) and feeds event reads from a script.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

struct ep0_transfer {
    enum kind_t { READ, WRITE } kind;
    size_t length;             // bytes asked for (READ) or given (WRITE)
    std::vector<uint8_t> data; // bytes written
};

// Transfers recorded so far, oldest first.
extern std::vector<ep0_transfer> ep0_log;

// Reads of the event loop: each entry is what one read delivers; a read past the end fails with -1
// (errno EIO), which ends handle_ep0. Zero-length reads (ack and stall) are recorded, never scripted.
extern std::vector<std::vector<uint8_t>> ep0_script;

void reset_fake_ep0();
