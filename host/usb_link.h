// The thin layer over libusb-1.0: finding the attached boards, opening one, and its vendor control
// requests. A board_link owns a libusb context of its own, made when the board is opened: without
// udevd a context sees only the devices present when it was made, so a fresh one follows a board
// that re-enumerated, and boards served in parallel share nothing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "board_selection.h"
#include "host_status.h"
#include "vendor_requests.h"

struct libusb_context;
struct libusb_device_handle;

struct link_timeouts {
    unsigned control_ms; // one control request, including the board's command behind it
    unsigned bulk_ms;    // a bulk stream that expects data and sees no progress
    unsigned quiet_ms;   // a whole-image read of unknown length ends after this long without data
};
inline constexpr link_timeouts default_link_timeouts = {10000, 10000, 2000};

struct board_link {
    libusb_context* context;
    libusb_device_handle* handle;
    link_timeouts timeouts;
};

// Every attached board (vendor 0x0A5C, product 0x2711 or 0x2712, a vendor-class interface), in bus
// order, with its strings when the board can be opened.
pelko_status find_boards(std::vector<board_record>* boards, std::string* detail);

// Opens the board at a bus-port path and claims its interface.
pelko_status open_board(const std::string& path, const link_timeouts& timeouts, board_link* link,
                        std::string* detail);
void close_board(board_link* link);

// A transfer that failed with a plain I/O error is often the first sign of a board going away (its
// daemon ended, the cable came out): when the board no longer answers a standard request either,
// the failure is PELKO_ERROR_LINK_LOST. Any other failure comes back as it is.
pelko_status confirm_link(board_link* link, pelko_status failure);

// Sends one vendor request for operation and checks its reply record, left in *reply.
pelko_status run_vendor_request(board_link* link, unsigned operation, const vendor_request& request,
                                std::vector<uint8_t>* reply, std::string* detail);
