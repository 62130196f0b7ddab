/*
 * Answers the host library's USB calls from a test's script and fails the test on calls the script
 * does not foresee. Control requests are answered on the spot, while bulk transfers are only
 * queued by submit; their bytes move later, when wait_oldest runs the transfer at the head of the
 * queue. Both bulk directions share one count of moved bytes, which decides when the scripted
 * fault strikes. The helpers at the end build a link around such a port and fill in what a given
 * kind of session needs.
 */
#include "scripted_port.h"

#include <algorithm>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

// Takes one row per call, even when the row does not match, so a single wrong call does not shift
// the comparison of those after it. A mismatch only marks the test as failed; the call itself
// still goes on and gets its scripted answer.
void scripted_port::check_call(port_call type, unsigned endpoint, size_t bytes, pelko_status status) {
    if (!follow_calls) return;
    if (expected_calls.empty()) {
        ADD_FAILURE() << "a call past the expected ones: type " << int(type) << ", endpoint 0x" << std::hex
                      << endpoint << std::dec << ", " << bytes << " bytes";
        return;
    }
    expected_call next = expected_calls.front();
    expected_calls.pop_front();
    EXPECT_TRUE(next.type == type && next.endpoint == endpoint && next.bytes == bytes &&
                next.status == status)
        << "expected type " << int(next.type) << ", endpoint 0x" << std::hex << next.endpoint << std::dec
        << ", " << next.bytes << " bytes, " << pelko_status_name(next.status) << "; got type " << int(type)
        << ", endpoint 0x" << std::hex << endpoint << std::dec << ", " << bytes << " bytes, "
        << pelko_status_name(status);
}

pelko_status scripted_port::control_in(const vendor_request& request, unsigned, std::vector<uint8_t>* reply) {
    requests.push_back(request);
    unsigned operation = request.bRequest & PELKO_OPERATION_MASK;
    // The order of sources matters: plays first, then the status records, then the fixed replies.
    // A control_fault skips all of them, so neither plays nor the record queue advances while it
    // is set.
    if (control_fault == PELKO_OK && plays && plays(request, reply)) {
        check_call(port_call::vendor_request, operation, request.wLength, PELKO_OK);
        return PELKO_OK;
    }
    auto records = status_records.find(request.wValue);
    if (control_fault == PELKO_OK && operation == ORLIX_GET_STATUS && records != status_records.end() &&
        !records->second.empty()) {
        check_call(port_call::vendor_request, operation, request.wLength, PELKO_OK);
        *reply = records->second.front();
        // The last record stays queued, so a host that polls keeps seeing the final state: records
        // A, B are read as A, B, B and so on.
        if (records->second.size() > 1) records->second.pop_front();
        return PELKO_OK;
    }
    auto found = replies.find(operation);
    // A scripted reply wins over a scripted stall; a request that has neither fails the test.
    pelko_status status = control_fault != PELKO_OK ? control_fault
                          : found != replies.end()  ? PELKO_OK
                                                    : PELKO_ERROR_STALL;
    // The host still gets a stall here, so its error path runs to the end while the test is
    // already marked as failed.
    if (control_fault == PELKO_OK && found == replies.end() && !stalls.count(operation))
        ADD_FAILURE() << "a vendor request nobody scripted: operation 0x" << std::hex << operation;
    check_call(port_call::vendor_request, operation, request.wLength, status);
    // Past this check found is a real entry: without a control fault, the status is PELKO_OK only
    // when a reply exists.
    if (status != PELKO_OK) return status;
    *reply = found->second;
    // The board sends no more than the host asked for; a reply shorter than wLength keeps its own
    // length.
    reply->resize(std::min<size_t>(reply->size(), request.wLength));
    return PELKO_OK;
}

pelko_status scripted_port::answers(unsigned) {
    ++answer_checks;
    if (!answer) ADD_FAILURE() << "a GET_STATUS nobody scripted";
    pelko_status status = answer.value_or(PELKO_ERROR_IO);
    check_call(port_call::get_status, 0, 2, status);
    return status;
}

pelko_status scripted_port::submit(uint8_t endpoint, uint8_t* buffer, size_t length) {
    // Bit 0x80 of a USB endpoint address marks the IN direction. With streams_in alone the host
    // may post reads that get no data, and they stay pending until cancelled or failed.
    bool played = endpoint & 0x80 ? streams_in || endless || !image.empty() : takes_out;
    if (!played) {
        ADD_FAILURE() << "a bulk transfer nobody scripted: endpoint 0x" << std::hex << unsigned(endpoint)
                      << ", " << std::dec << length << " bytes";
        return PELKO_ERROR_IO;
    }
    check_call(port_call::bulk, endpoint, length, PELKO_OK);
    // Only the pointer is kept, and the buffer is read or filled during later waits, so the caller
    // must keep it alive until the transfer is collected.
    queue_.push_back({endpoint, buffer, length, {PELKO_OK, false, 0}, false});
    return PELKO_OK;
}

bool scripted_port::run(transfer* t, size_t budget) {
    // This is tested before anything moves: with fail_after at 4096 and transfers of 4096 bytes,
    // the first completes and the second fails with no bytes. With fault_in_transfer the first one
    // fails instead, reporting its 4096 bytes.
    if (moved_ >= fail_after) {
        t->result.status = fault;
        return true;
    }
    // The subtraction cannot wrap, because the check above leaves moved_ below fail_after.
    budget = std::min(budget, fail_after - moved_);
    size_t room = t->length - t->result.actual;
    if (t->endpoint & 0x80) {
        size_t available = endless ? SIZE_MAX : image.size() - sent;
        size_t n = std::min({budget, room, available});
        for (size_t i = 0; i < n; ++i)
            t->buffer[t->result.actual + i] = endless ? uint8_t(sent + i) : image[sent + i];
        sent += n;
        t->result.actual += n;
        moved_ += n;
        if (fault_in_transfer && moved_ >= fail_after) {
            t->result.status = fault;
            return true;
        }
        // The image's last bytes, when they do not fill a packet, go as a short packet that ends the
        // transfer; after that the board sends nothing.
        bool short_end =
            n > 0 && !endless && sent == image.size() && image.size() % PELKO_BULK_MAX_PACKET != 0;
        // An image of 1000 bytes ends a 4096-byte transfer at 1000, while one of 1024 bytes fills
        // whole packets and leaves the transfer pending. Requiring n > 0 keeps the reads queued
        // behind the short one pending too.
        return t->result.actual == t->length || short_end;
    }
    if (t->length == 0) {
        ++zero_length_packets;
        return true;
    }
    // The inner min keeps the unsigned subtraction from wrapping once received has reached the
    // limit. With a limit of 1000 and 600 bytes received, at most 400 more are taken; after that n
    // is 0 and the transfer hangs.
    size_t n = std::min({budget, room, accept_limit - std::min(accept_limit, received.size())});
    received.insert(received.end(), t->buffer + t->result.actual, t->buffer + t->result.actual + n);
    t->result.actual += n;
    moved_ += n;
    return t->result.actual == t->length;
}

// The queue must not be empty. Only its head makes progress, so transfers complete in the order
// they were submitted.
bool scripted_port::wait_oldest(unsigned limit_ms, bulk_completion* done) {
    transfer& oldest = queue_.front();
    // A limit of 0 moves nothing and merely collects a transfer that is already done, such as a
    // cancelled one.
    if (!oldest.done && limit_ms > 0) oldest.done = run(&oldest, pace);
    if (!oldest.done) return false; // a check period passed (or, without a limit, a hang: a test bug)
    *done = oldest.result;
    queue_.pop_front();
    return true;
}

// Cancelled transfers stay in the queue with the byte counts they had reached, and the host still
// has to collect each through wait_oldest.
void scripted_port::cancel_transfers() {
    for (transfer& t : queue_)
        if (!t.done) {
            t.done = true;
            t.result.cancelled = true;
        }
}

void scripted_port::clear_halt(uint8_t endpoint) {
    halts_cleared.push_back(endpoint);
    check_call(port_call::clear_halt, endpoint, 0, PELKO_OK);
    if (!resets_expected.count(endpoint))
        ADD_FAILURE() << "an endpoint reset nobody scripted: 0x" << std::hex << unsigned(endpoint);
}

// The link owns the port; *port is a borrowed pointer for scripting it, valid only as long as the
// link keeps that port.
board_link scripted_link(scripted_port** port, size_t transfer_size, unsigned in_flight) {
    board_link link;
    auto owned = std::make_unique<scripted_port>();
    *port = owned.get();
    link.port = std::move(owned);
    link.timeouts = {10000, 10000, 1000};
    link.shape = {transfer_size, in_flight};
    (*port)->replies[ORLIX_GET_VERSION] = reply_record(ORLIX_GET_VERSION, "v1.4");
    (*port)->replies[ORLIX_GET_FLASHSIZE] = reply_record(ORLIX_GET_FLASHSIZE, "67108864");
    (*port)->replies[ORLIX_GET_EMMC_PROPERTIES] = reply_record(ORLIX_GET_EMMC_PROPERTIES, "0x010x020x01");
    (*port)->replies[ORLIX_GET_SERIAL] = reply_record(ORLIX_GET_SERIAL, "PBX-1");
    // A board of the first generation until a test scripts the records or the digest.
    (*port)->stalls = {ORLIX_GET_STATUS, ORLIX_START_DIGEST};
    return link;
}

void script_upload(scripted_port* port) {
    port->replies[ORLIX_WRITE_FIRMWARE] = reply_record(ORLIX_WRITE_FIRMWARE, "");
    port->takes_out = true;
}

void script_download(scripted_port* port) {
    port->replies[ORLIX_READ_FIRMWARE] = reply_record(ORLIX_READ_FIRMWARE, "");
    port->streams_in = true;
    port->resets_expected.insert(PELKO_EP_BULK_IN);
}

void script_write_and_read_back(scripted_port* port) {
    script_upload(port);
    script_download(port);
}

// The size leaves room for a zero byte after the payload even when the protocol length is smaller:
// "v1.4" needs at least 4 + 4 + 1 = 9 bytes. Header bytes past the first stay zero.
std::vector<uint8_t> reply_record(unsigned operation, const std::string& payload) {
    std::vector<uint8_t> reply(
        std::max(orlix_reply_length(operation), PELKO_REPLY_HEADER + payload.size() + 1), 0);
    reply[0] = uint8_t(operation);
    memcpy(reply.data() + PELKO_REPLY_HEADER, payload.data(), payload.size());
    return reply;
}
