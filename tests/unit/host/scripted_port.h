// A scripted board behind the host library's seam (usb_port): vendor replies by operation, an image
// that the board streams on bulk IN at a set pace, a bulk OUT side that takes bytes at a set pace,
// and faults (a failed transfer, a board that stops answering or goes away). No time passes: each
// wait for a completion is one check period, in which the board moves at most `pace` bytes.
// Strict: a call that the test did not script fails the test (a vendor request for an operation
// with no reply or stall, GET_STATUS without an answer, a transfer on a bulk side the board does not
// play, an endpoint reset that was not expected).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "usb_link.h"
#include "usb_port.h"
#include "vendor_requests.h"

// One call at the port as a test expects it: its type, the endpoint (for a vendor request, the
// operation), the bytes it asks for, and the status the port gives back.
enum class port_call { vendor_request, get_status, bulk, clear_halt };
struct expected_call {
    port_call type;
    unsigned endpoint; // bulk and clear_halt: the endpoint; vendor_request: the operation
    size_t bytes;      // vendor_request: wLength; bulk: the transfer's length
    pelko_status status = PELKO_OK;
};

struct scripted_port final : usb_port {
    // When the test gives this table, every call must be its next row, and a call past its end fails
    // the test; the board's answers still come from the script below.
    std::deque<expected_call> expected_calls;
    bool follow_calls = false;

    // Control side.
    std::map<unsigned, std::vector<uint8_t>> replies; // by operation
    std::set<unsigned> stalls; // operations the board stalls (a reply scripted for one wins)
    // ORLIX_GET_STATUS by record (wValue), before replies: each ask takes the first, the last repeats.
    std::map<uint16_t, std::deque<std::vector<uint8_t>>> status_records;
    std::vector<vendor_request> requests; // every vendor request, in order
    // A board double that works some replies out itself, asked before the script: true when it gave
    // *reply.
    std::function<bool(const vendor_request& request, std::vector<uint8_t>* reply)> plays;
    pelko_status control_fault = PELKO_OK; // not PELKO_OK: every vendor request fails with it
    std::optional<pelko_status> answer;    // what GET_STATUS gives
    unsigned answer_checks = 0;

    // Bulk IN (played when streams_in, an image or endless is set): the bytes the board sends; past
    // their end it sends nothing (a length that is not a multiple of 512 ends with a short packet).
    // endless: it never stops sending.
    std::vector<uint8_t> image;
    bool endless = false;
    bool streams_in = false;
    size_t sent = 0;
    // Bulk OUT (played when takes_out is set): what the board took, and how many zero-length packets.
    bool takes_out = false;
    std::vector<uint8_t> received;
    size_t zero_length_packets = 0;
    size_t accept_limit = SIZE_MAX; // the board takes no more than this many bytes

    size_t pace = SIZE_MAX;       // bytes moved per check period, both directions
    size_t fail_after = SIZE_MAX; // once this many bytes moved, the next transfer fails with fault
    pelko_status fault = PELKO_ERROR_IO;
    bool fault_in_transfer = false; // the transfer that reaches fail_after fails, with the bytes it moved

    pelko_status control_in(const vendor_request& request, unsigned timeout_ms,
                            std::vector<uint8_t>* reply) override;
    pelko_status answers(unsigned timeout_ms) override;
    pelko_status submit(uint8_t endpoint, uint8_t* buffer, size_t length) override;
    bool wait_oldest(unsigned limit_ms, bulk_completion* done) override;
    void cancel_transfers() override;
    void clear_halt(uint8_t endpoint) override;
    std::set<uint8_t> resets_expected;  // endpoints the host may reset
    std::vector<uint8_t> halts_cleared; // every endpoint the host reset, in order

  private:
    // Checks a call against the next row of expected_calls (when the test gave them).
    void check_call(port_call type, unsigned endpoint, size_t bytes, pelko_status status);
    struct transfer {
        uint8_t endpoint;
        uint8_t* buffer;
        size_t length;
        bulk_completion result;
        bool done;
    };
    std::deque<transfer> queue_;
    size_t moved_ = 0; // both directions
    // Moves up to budget bytes into or out of t; true when t is complete.
    bool run(transfer* t, size_t budget);
};

// A board_link on a scripted port that describes itself (ORLIX_GET_VERSION, ORLIX_GET_FLASHSIZE of
// 64 MiB, ORLIX_GET_EMMC_PROPERTIES of a healthy eMMC, ORLIX_GET_SERIAL),
// with time limits that make a check period 1000 ms.
board_link scripted_link(scripted_port** port, size_t transfer_size = 4096, unsigned in_flight = 4);

// What a test scripts the board to play on its bulk side: an upload (ORLIX_WRITE_FIRMWARE, then bulk
// OUT), a download (ORLIX_READ_FIRMWARE, then bulk IN, after which the host resets the endpoint), or
// a write and its read-back (both).
void script_upload(scripted_port* port);
void script_download(scripted_port* port);
void script_write_and_read_back(scripted_port* port);

// The reply record of an operation with payload after the 4-byte header, at its protocol length.
std::vector<uint8_t> reply_record(unsigned operation, const std::string& payload);
