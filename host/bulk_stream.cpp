/*
 * Moves firmware images over the bulk endpoints with a ring of asynchronous libusb transfers. Each
 * direction first sends its vendor request, then loops: submit every free slot, wait for the
 * oldest transfer, account for its bytes. Any early end goes through cancel_all, after which the
 * loop keeps running without a time limit until nothing is in flight. Only then may the transfers
 * be freed and the endpoint be used for the closing step.
 */
#include "bulk_stream.h"

#include <libusb.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <vector>

namespace {

// Address handed to libusb as user_data, so mark_done can find the slot of a completed transfer.
// The buffer must stay untouched from submission until done is set.
struct stream_slot {
    libusb_transfer* transfer;
    std::vector<uint8_t> buffer;
    bool done;
};

// The transfers of one stream on one endpoint. Slots never move once made: libusb holds their address.
struct bulk_stream {
    board_link* link;
    uint8_t endpoint;
    std::vector<stream_slot> slots;
    std::deque<stream_slot*> in_flight; // oldest first: libusb completes them in this order
    // Once open_stream has succeeded, a slot is either here or in in_flight, never in both. submit
    // and wait_oldest move it across, which keeps a buffer in flight from being refilled.
    std::vector<stream_slot*> free_slots;
    // Set by cancel_all and never cleared: the loops submit nothing more and wait without a limit.
    bool cancelled;
};

// Runs inside libusb's event handling, which wait_oldest drives. It only raises the flag; status
// and length are read later, in stream order.
void LIBUSB_CALL mark_done(libusb_transfer* transfer) {
    static_cast<stream_slot*>(transfer->user_data)->done = true;
}

pelko_status open_stream(board_link* link, uint8_t endpoint, bulk_stream* stream, std::string* detail) {
    stream->link = link;
    stream->endpoint = endpoint;
    stream->cancelled = false;
    // Sized once, before any address is taken. New slots start with a null transfer, so
    // close_stream can free them all even when an allocation fails halfway, as
    // libusb_free_transfer accepts null.
    stream->slots.resize(PELKO_STREAM_TRANSFERS_IN_FLIGHT);
    for (stream_slot& slot : stream->slots) {
        slot.transfer = libusb_alloc_transfer(0);
        slot.buffer.resize(PELKO_STREAM_TRANSFER_SIZE);
        slot.done = false;
        if (!slot.transfer) {
            *detail = "allocating USB transfers";
            return PELKO_ERROR_IO;
        }
        stream->free_slots.push_back(&slot);
    }
    return PELKO_OK;
}

// Only once nothing is in flight: libusb may still write into a transfer that it has not given back.
void close_stream(bulk_stream* stream) {
    for (stream_slot& slot : stream->slots)
        libusb_free_transfer(slot.transfer);
    stream->slots.clear();
}

// Sends the slot at the back of free_slots, which must not be empty. stream_upload relies on this
// choice: it fills that same slot's buffer just before the call.
pelko_status submit(bulk_stream* stream, size_t length, std::string* detail) {
    stream_slot* slot = stream->free_slots.back();
    // No libusb time limit: how long a stream may sit without progress is decided in wait_oldest.
    libusb_fill_bulk_transfer(slot->transfer, stream->link->handle, stream->endpoint, slot->buffer.data(),
                              int(length), mark_done, slot, 0);
    slot->done = false;
    int result = libusb_submit_transfer(slot->transfer);
    if (result != LIBUSB_SUCCESS) {
        *detail = std::string("submitting a bulk transfer: ") + libusb_error_name(result);
        return confirm_link(stream->link, pelko_status_from_libusb(result));
    }
    // Moved only after libusb has accepted the transfer. A refused one gets no callback, so in
    // in_flight it would keep the drain waiting forever.
    stream->free_slots.pop_back();
    stream->in_flight.push_back(slot);
    return PELKO_OK;
}

// Cancelling is asynchronous: the slots stay in in_flight until mark_done has run for each, and
// the caller must still collect them. A transfer that has already completed is not affected, so
// the result of the cancel call does not matter.
void cancel_all(bulk_stream* stream) {
    for (stream_slot* slot : stream->in_flight)
        libusb_cancel_transfer(slot->transfer);
    stream->cancelled = true;
}

// The oldest transfer once it has completed, or nullptr when limit_ms passed first (0: no limit,
// used while cancelled transfers come back; libusb gives every one of them back).
stream_slot* wait_oldest(bulk_stream* stream, unsigned limit_ms) {
    auto start = std::chrono::steady_clock::now();
    stream_slot* oldest = stream->in_flight.front();
    while (!oldest->done) {
        // Events are handled in steps of at most 100 ms, so the time limit is checked even when
        // nothing completes.
        timeval step{0, 100000};
        libusb_handle_events_timeout_completed(stream->link->context, &step, nullptr);
        auto waited = std::chrono::steady_clock::now() - start;
        // done is tested again because the transfer may have completed in the very step that used
        // up the time. On nullptr the slot stays in in_flight.
        if (!oldest->done && limit_ms > 0 && waited >= std::chrono::milliseconds(limit_ms)) return nullptr;
    }
    stream->in_flight.pop_front();
    // The slot is free again, yet its buffer and result stay valid until the next submit; the
    // callers read them before they submit again.
    stream->free_slots.push_back(oldest);
    return oldest;
}

std::string bytes_text(uint64_t bytes) {
    return std::to_string(bytes) + " bytes";
}

pelko_status send_zero_length_packet(board_link* link, std::string* detail) {
    uint8_t none = 0;
    int sent = 0;
    int result =
        libusb_bulk_transfer(link->handle, PELKO_EP_BULK_OUT, &none, 0, &sent, link->timeouts.bulk_ms);
    if (result == LIBUSB_SUCCESS) return PELKO_OK;
    *detail = std::string("closing the upload: ") + libusb_error_name(result);
    return confirm_link(link, pelko_status_from_libusb(result));
}

pelko_status stream_upload(board_link* link, uint64_t size, const stream_source& source,
                           const stream_progress& progress, std::string* detail) {
    bulk_stream stream;
    pelko_status status = open_stream(link, PELKO_EP_BULK_OUT, &stream, detail);
    // Kept apart from status: a failing source stops new transfers but cancels nothing, so those
    // in flight finish and the upload is still closed on the board.
    pelko_status source_status = PELKO_OK;
    uint64_t submitted = 0, confirmed = 0;
    for (;;) {
        while (status == PELKO_OK && source_status == PELKO_OK && submitted < size &&
               !stream.free_slots.empty()) {
            // An image of 300000 bytes goes out as 131072, 131072 and 37856.
            size_t length = size_t(std::min<uint64_t>(PELKO_STREAM_TRANSFER_SIZE, size - submitted));
            source_status = source(stream.free_slots.back()->buffer.data(), length);
            if (source_status == PELKO_OK) status = submit(&stream, length, detail);
            if (source_status == PELKO_OK && status == PELKO_OK) submitted += length;
            if (status != PELKO_OK) cancel_all(&stream);
        }
        if (stream.in_flight.empty()) break;
        stream_slot* slot = wait_oldest(&stream, stream.cancelled ? 0 : link->timeouts.bulk_ms);
        // Transfers that come back after a cancel are not looked at, so the status and detail of
        // the first failure survive.
        if (stream.cancelled) continue;
        pelko_status result = slot ? confirm_link(link, pelko_status_from_transfer(slot->transfer->status))
                                   : PELKO_ERROR_TIMEOUT;
        // A completed OUT transfer may still have moved less than its length. The bytes behind it
        // would then land at the wrong place in the image, so this ends the upload.
        if (result == PELKO_OK && slot->transfer->actual_length != slot->transfer->length) {
            result = PELKO_ERROR_IO;
            *detail = "the board took " + bytes_text(uint64_t(slot->transfer->actual_length)) + " of a " +
                      bytes_text(uint64_t(slot->transfer->length)) + " transfer";
        } else if (result != PELKO_OK) {
            *detail = "upload stopped after " + bytes_text(confirmed) +
                      (slot ? "" : ": no progress for " + std::to_string(link->timeouts.bulk_ms) + " ms");
        }
        if (result != PELKO_OK) {
            status = result;
            cancel_all(&stream);
            continue;
        }
        confirmed += uint64_t(slot->transfer->actual_length);
        progress(confirmed);
    }
    close_stream(&stream);
    // Skipped after a transfer failure, but not after a source failure, which leaves status at
    // PELKO_OK. An empty image sends nothing but these two packets.
    for (int zero_length_packets = 0; status == PELKO_OK && zero_length_packets < 2; ++zero_length_packets)
        status = send_zero_length_packet(link, detail);
    return status != PELKO_OK ? status : source_status;
}

pelko_status stream_download(board_link* link, uint64_t length, const stream_sink& sink,
                             const stream_progress& progress, download_outcome* outcome,
                             std::string* detail) {
    // Length 0 means the size is unknown: request_total is then 0 and unused, and requests go on
    // until the stream ends. A length of 1000 is requested as 1024.
    bool known = length > 0;
    // A length that ends inside a packet still takes the whole packet, which ends short.
    uint64_t request_total =
        (length + PELKO_BULK_MAX_PACKET - 1) / PELKO_BULK_MAX_PACKET * PELKO_BULK_MAX_PACKET;
    bulk_stream stream;
    pelko_status status = open_stream(link, PELKO_EP_BULK_IN, &stream, detail);
    uint64_t requested = 0;
    *outcome = {0, download_end::requested_length}; // until something else ends the stream
    for (;;) {
        // cancelled is tested as well as status, since a quiet end or a short packet cancels while
        // status stays PELKO_OK. Without it the returned slots would be submitted again and the
        // loop would not end.
        while (status == PELKO_OK && !stream.cancelled && (!known || requested < request_total) &&
               !stream.free_slots.empty()) {
            size_t size =
                known ? size_t(std::min<uint64_t>(PELKO_STREAM_TRANSFER_SIZE, request_total - requested))
                      : PELKO_STREAM_TRANSFER_SIZE;
            status = submit(&stream, size, detail);
            if (status == PELKO_OK) requested += size;
            if (status != PELKO_OK) cancel_all(&stream);
        }
        if (stream.in_flight.empty()) break;
        // The same silence means different things: with a known length it is a failure, in a
        // whole-image read it is how an image without a short last packet ends.
        unsigned limit = stream.cancelled ? 0 : known ? link->timeouts.bulk_ms : link->timeouts.quiet_ms;
        stream_slot* slot = wait_oldest(&stream, limit);
        if (!slot) {
            if (known) {
                // A stream that had started and then went silent was cut on the board.
                status = outcome->bytes > 0 ? PELKO_ERROR_INTERRUPTED : PELKO_ERROR_TIMEOUT;
                *detail = "the board sent " + bytes_text(outcome->bytes) + " of " + bytes_text(length) +
                          " and then nothing for " + std::to_string(limit) + " ms";
            } else {
                outcome->end = download_end::quiet;
            }
            cancel_all(&stream);
            continue;
        }
        const libusb_transfer* transfer = slot->transfer;
        // After a quiet period the transfers are cancelled, and the oldest may hold the image's tail.
        bool holds_data =
            transfer->status == LIBUSB_TRANSFER_COMPLETED ||
            (transfer->status == LIBUSB_TRANSFER_CANCELLED && outcome->end == download_end::quiet);
        // Behind a short packet or a failure, returned transfers are only drained. After a quiet
        // end they pass on, so that data they caught before the cancel is kept.
        if (status != PELKO_OK || outcome->end == download_end::short_packet) continue;
        if (!holds_data) {
            status = confirm_link(link, pelko_status_from_transfer(transfer->status));
            *detail = "download stopped after " + bytes_text(outcome->bytes);
            cancel_all(&stream);
            continue;
        }
        size_t keep = size_t(transfer->actual_length);
        // Drops what the rounding up to whole packets let in: of 1024 bytes received for a length
        // of 1000, the sink gets 1000.
        if (known) keep = size_t(std::min<uint64_t>(keep, length - outcome->bytes));
        if (keep > 0) {
            sink(slot->buffer.data(), keep);
            outcome->bytes += keep;
            progress(outcome->bytes);
        }
        // A short transfer that completes the known length is the normal end and leaves
        // requested_length standing. The last test keeps a quiet end from being relabelled while
        // its cancelled transfers drain.
        if (transfer->status == LIBUSB_TRANSFER_COMPLETED && transfer->actual_length < transfer->length &&
            (!known || outcome->bytes < length) && outcome->end == download_end::requested_length) {
            outcome->end = download_end::short_packet;
            cancel_all(&stream);
        }
    }
    close_stream(&stream);
    if (status != PELKO_OK) outcome->end = download_end::failure;
    // Done also after success, and only here, when no transfer is pending on the endpoint. It is
    // pointless once the link is lost.
    if (status != PELKO_ERROR_LINK_LOST) libusb_clear_halt(link->handle, PELKO_EP_BULK_IN);
    return status;
}

} // namespace

pelko_status upload_image(board_link* link, uint64_t size, const stream_source& source,
                          const stream_progress& progress, std::string* detail) {
    progress(0);
    std::vector<uint8_t> reply;
    pelko_status status = run_vendor_request(link, ORLIX_WRITE_FIRMWARE,
                                             make_vendor_request(ORLIX_WRITE_FIRMWARE), &reply, detail);
    return status != PELKO_OK ? status : stream_upload(link, size, source, progress, detail);
}

pelko_status download_image(board_link* link, uint64_t length, const stream_sink& sink,
                            const stream_progress& progress, download_outcome* outcome, std::string* detail) {
    *outcome = {0, download_end::failure};
    // Reports zero before the request, so progress starts at once; the outcome already says
    // failure in case the request is refused.
    progress(0);
    std::vector<uint8_t> reply;
    pelko_status status =
        run_vendor_request(link, ORLIX_READ_FIRMWARE, make_read_firmware_request(length), &reply, detail);
    return status != PELKO_OK ? status : stream_download(link, length, sink, progress, outcome, detail);
}
