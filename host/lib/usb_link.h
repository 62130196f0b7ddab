// The host library's libusb side: finding the attached boards and their identity, opening one as a
// board_link with the usb_port that carries its transfers, and its vendor control requests. A
// board_link owns a libusb context of its own, made when the board is opened: without udevd a
// context sees only the devices present when it was made, so a fresh one follows a board that
// re-enumerated, and boards served in parallel share nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "board_identity.h"
#include "host_status.h"
#include "link_timeouts.h"
#include "usb_port.h"
#include "vendor_requests.h"

struct libusb_context;
struct libusb_device_handle;

// How a bulk stream moves data: transfers of a whole number of 512-byte packets, several in flight
// so the link never idles.
struct stream_shape {
    size_t transfer_size;
    unsigned in_flight;
};
inline constexpr stream_shape default_stream_shape = {256 * PELKO_BULK_MAX_PACKET, 8}; // 128 KiB x 8

struct board_link {
    std::unique_ptr<usb_port> port; // every transfer of the library goes through it
    link_timeouts timeouts = default_link_timeouts;
    stream_shape shape = default_stream_shape;
    // The libusb handles behind port, for tests and tools that drive the device directly.
    libusb_context* context = nullptr;
    libusb_device_handle* handle = nullptr;
};

// Every attached device with our ids (vendor 0x0A5C, product 0x2711 or 0x2712), in bus order. Those
// with the service link's interface are opened for their strings (with read_strings), which decide
// whether each is a board; other devices are marked and get no request. Without read_strings nothing
// is opened: a cheap look at what is attached.
pelko_status find_boards(std::vector<board_record>* boards, std::string* detail, bool read_strings = true);

// Opens the board at a bus-port path, checks its strings and claims its interface. With listed
// (the board as a listing saw it), the device at the path must still be that board: the same bus
// address (it did not re-enumerate) and, where its serial was read, the same serial; another one is
// PELKO_ERROR_NO_BOARD, never opened.
pelko_status open_board(const std::string& path, const link_timeouts& timeouts, board_link* link,
                        std::string* detail, const board_record* listed = nullptr);
// Opens the first device with these ids and claims interface 0 (benchmarks on other functions).
pelko_status open_device(uint16_t vendor_id, uint16_t product_id, board_link* link, std::string* detail);
void close_board(board_link* link);

// A transfer that failed with a plain I/O error is often the first sign of a board going away (its
// daemon ended, the cable came out): when the board stops answering a standard request within a
// second, the failure is PELKO_ERROR_LINK_LOST. Any other failure comes back as it is.
pelko_status confirm_link(usb_port* port, pelko_status failure);

// Sends one vendor request for operation and checks its reply record, left in *reply.
pelko_status run_vendor_request(board_link* link, unsigned operation, const vendor_request& request,
                                std::vector<uint8_t>* reply, std::string* detail);
