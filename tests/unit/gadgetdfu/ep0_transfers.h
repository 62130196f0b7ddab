// The scripted controller file's record as one line of text, so a test states the expected
// transfers in a table: "R0" a zero-length read (ack, or stall of an IN request), "W0" a
// zero-length write (stall of an OUT request), "R60" an event read, "W4:00000000" a reply, "D12" a
// read of a request's data stage.
#pragma once

#include <cstdio>
#include <string>

#include "fake_ep0.h"

inline std::string ep0_transfers() {
    std::string text;
    for (const ep0_transfer& t : ep0_log) {
        if (!text.empty()) text += ' ';
        text += "RWD"[t.kind] + std::to_string(t.length);
        if (!t.data.empty()) text += ':';
        for (uint8_t byte : t.data) {
            char hex[3];
            snprintf(hex, sizeof hex, "%02x", byte);
            text += hex;
        }
    }
    return text;
}
