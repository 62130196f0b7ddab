#include "bulk_stream.h"

#include <algorithm>
#include <deque>
#include <vector>

namespace {

// One transfer's buffer and how much of it has moved; a transfer taken back part-way is sent again
// from where it stopped.
struct stream_slot {
    std::vector<uint8_t> buffer;
    size_t length;
    size_t moved;
};

// The transfers of one stream on one endpoint, in the order they were submitted.
struct bulk_stream {
    usb_port* port;
    uint8_t endpoint;
    std::vector<stream_slot> slots; // never move once made: the port holds their buffers
    std::deque<stream_slot*> queued;
    std::vector<stream_slot*> free_slots;
    unsigned step_ms;   // how long to wait for a completion before taking stock
    unsigned silent_ms; // check periods in a row in which no byte moved, in milliseconds
};

void open_stream(board_link* link, uint8_t endpoint, bulk_stream* stream) {
    stream->port = link->port.get();
    stream->endpoint = endpoint;
    stream->slots.resize(std::max(1u, link->shape.in_flight));
    for (stream_slot& slot : stream->slots) {
        slot.buffer.resize(link->shape.transfer_size);
        stream->free_slots.push_back(&slot);
    }
    stream->step_ms = std::max(1u, std::min(link->timeouts.idle_ms, link->timeouts.bulk_ms));
    stream->silent_ms = 0;
}

pelko_status submit_slot(bulk_stream* stream, stream_slot* slot, std::string* detail) {
    pelko_status status =
        stream->port->submit(stream->endpoint, slot->buffer.data() + slot->moved, slot->length - slot->moved);
    if (status != PELKO_OK) {
        *detail = std::string("submitting a bulk transfer: ") + pelko_status_name(status);
        return confirm_link(stream->port, status);
    }
    return PELKO_OK;
}

// Takes back every queued transfer; their completions, oldest first. Nothing is in flight after.
std::vector<bulk_completion> take_back(bulk_stream* stream, size_t in_flight) {
    stream->port->cancel_transfers();
    std::vector<bulk_completion> done(in_flight);
    for (bulk_completion& completion : done)
        stream->port->wait_oldest(0, &completion);
    return done;
}

bool moved_any(const std::vector<bulk_completion>& completions) {
    for (const bulk_completion& completion : completions)
        if (completion.actual > 0) return true;
    return false;
}

// After a check period: bytes that moved reset the silence, else it grows by the period.
void count_silence(bulk_stream* stream, bool moved) {
    stream->silent_ms = moved ? 0 : stream->silent_ms + stream->step_ms;
}

std::string bytes_text(uint64_t bytes) {
    return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
}

// A board whose stream went quiet for its limit: PELKO_OK while its daemon still answers a vendor
// request (so the stream has ended), PELKO_ERROR_TIMEOUT when it stopped answering, and
// PELKO_ERROR_LINK_LOST when it is gone. A standard request would not do: the board's kernel
// answers those even when the daemon hangs.
pelko_status silent_board(board_link* link) {
    std::vector<uint8_t> reply;
    std::string ignored;
    pelko_status answer =
        run_vendor_request(link, ORLIX_GET_VERSION, make_vendor_request(ORLIX_GET_VERSION), &reply, &ignored);
    if (answer == PELKO_OK || answer == PELKO_ERROR_BAD_REPLY || answer == PELKO_ERROR_STALL) return PELKO_OK;
    return answer == PELKO_ERROR_LINK_LOST ? answer : PELKO_ERROR_TIMEOUT;
}

} // namespace

pelko_status send_stream(board_link* link, uint8_t endpoint, uint64_t size, const stream_source& source,
                         const stream_progress& progress, uint64_t* sent, std::string* detail) {
    bulk_stream stream;
    open_stream(link, endpoint, &stream);
    pelko_status status = PELKO_OK, source_status = PELKO_OK;
    uint64_t read = 0;
    size_t in_flight = 0;
    *sent = 0;
    // Counts what a transfer that came back moved; false when the stream must stop.
    auto account = [&](stream_slot* slot, const bulk_completion& done) {
        slot->moved += done.actual;
        *sent += done.actual;
        if (done.actual > 0) stream.silent_ms = 0;
        if (done.status != PELKO_OK) {
            status = confirm_link(stream.port, done.status);
            *detail = "upload stopped after " + bytes_text(*sent) + ": " + pelko_status_name(done.status);
        } else if (!done.cancelled && slot->moved < slot->length) {
            status = PELKO_ERROR_IO;
            *detail = "the board took " + bytes_text(slot->moved) + " of a " + bytes_text(slot->length) +
                      " transfer";
        }
        return status == PELKO_OK;
    };
    for (;;) {
        while (status == PELKO_OK && source_status == PELKO_OK && read < size && !stream.free_slots.empty()) {
            stream_slot* slot = stream.free_slots.back();
            slot->length = size_t(std::min<uint64_t>(slot->buffer.size(), size - read));
            slot->moved = 0;
            source_status = source(slot->buffer.data(), slot->length);
            if (source_status != PELKO_OK) break;
            status = submit_slot(&stream, slot, detail);
            if (status != PELKO_OK) break;
            stream.free_slots.pop_back();
            stream.queued.push_back(slot);
            read += slot->length;
            ++in_flight;
        }
        if (in_flight == 0) break;
        bulk_completion done;
        if (status == PELKO_OK && stream.port->wait_oldest(stream.step_ms, &done)) {
            --in_flight;
            stream_slot* slot = stream.queued.front();
            if (account(slot, done)) {
                stream.queued.pop_front();
                stream.free_slots.push_back(slot);
                progress(*sent);
            }
            continue;
        }
        // Stopping, or no transfer completed for a check period: everything comes back, and the
        // bytes moved inside the transfers count as progress.
        std::vector<bulk_completion> completions = take_back(&stream, in_flight);
        in_flight = 0;
        if (status != PELKO_OK) break;
        count_silence(&stream, moved_any(completions));
        bool short_before = false;
        for (size_t i = 0; i < completions.size() && status == PELKO_OK; ++i) {
            stream_slot* slot = stream.queued[i];
            if (short_before && completions[i].actual > 0) {
                status = PELKO_ERROR_IO;
                *detail = "a transfer moved data after an earlier one stopped short: the image on the board "
                          "has a gap";
            } else if (account(slot, completions[i])) {
                short_before = slot->moved < slot->length;
            }
        }
        while (!stream.queued.empty() && stream.queued.front()->moved == stream.queued.front()->length) {
            stream.free_slots.push_back(stream.queued.front());
            stream.queued.pop_front();
        }
        progress(*sent);
        if (status == PELKO_OK && stream.silent_ms >= link->timeouts.bulk_ms) {
            status = silent_board(link);
            if (status == PELKO_OK) status = PELKO_ERROR_TIMEOUT;
            *detail = "the board took " + bytes_text(*sent) + " of " + bytes_text(size) +
                      " and then nothing for " + std::to_string(link->timeouts.bulk_ms) + " ms";
        }
        for (size_t i = 0; status == PELKO_OK && i < stream.queued.size(); ++i) {
            status = submit_slot(&stream, stream.queued[i], detail);
            if (status == PELKO_OK) ++in_flight;
        }
    }
    return status != PELKO_OK ? status : source_status;
}

pelko_status upload_image(board_link* link, uint64_t size, const stream_source& source,
                          const stream_progress& progress, std::string* detail) {
    progress(0);
    std::vector<uint8_t> reply;
    pelko_status status = run_vendor_request(link, ORLIX_WRITE_FIRMWARE,
                                             make_vendor_request(ORLIX_WRITE_FIRMWARE), &reply, detail);
    // A source failure still closes the upload on the board, with what was sent.
    pelko_status source_status = PELKO_OK;
    auto watched_source = [&](uint8_t* buffer, size_t length) {
        return source_status = source(buffer, length);
    };
    uint64_t sent = 0;
    if (status == PELKO_OK)
        status = send_stream(link, PELKO_EP_BULK_OUT, size, watched_source, progress, &sent, detail);
    if (status == source_status) status = PELKO_OK;
    for (int zero_length_packets = 0; status == PELKO_OK && zero_length_packets < 2; ++zero_length_packets) {
        uint8_t none = 0;
        bulk_completion done{};
        status = link->port->submit(PELKO_EP_BULK_OUT, &none, 0);
        if (status == PELKO_OK && !link->port->wait_oldest(link->timeouts.bulk_ms, &done)) {
            link->port->cancel_transfers();
            link->port->wait_oldest(0, &done);
            done.status = PELKO_ERROR_TIMEOUT;
        }
        if (status == PELKO_OK) status = done.status;
        if (status != PELKO_OK) {
            *detail = std::string("closing the upload: ") + pelko_status_name(status);
            status = confirm_link(link->port.get(), status);
        }
    }
    return status != PELKO_OK ? status : source_status;
}

download_take take_download_transfer(uint64_t length, uint64_t limit, uint64_t received, size_t asked,
                                     const bulk_completion& done) {
    download_take take{done.actual, false, download_end::requested_length};
    if (length > 0) {
        // A length that ends inside a packet still takes the whole packet, which ends short.
        take.keep = size_t(std::min<uint64_t>(done.actual, length - received));
        take.ends = received + take.keep == length;
    } else if (done.actual > limit - received) {
        take = {size_t(limit - received), true, download_end::too_long};
    }
    if (!take.ends && !done.cancelled && done.actual < asked) {
        take.ends = true;
        take.end = download_end::short_packet;
    }
    return take;
}

pelko_status receive_stream(board_link* link, uint8_t endpoint, uint64_t length, uint64_t limit,
                            const stream_sink& sink, const stream_progress& progress,
                            download_outcome* outcome, std::string* detail) {
    bulk_stream stream;
    open_stream(link, endpoint, &stream);
    const bool known = length > 0;
    const uint64_t request_total =
        (length + PELKO_BULK_MAX_PACKET - 1) / PELKO_BULK_MAX_PACKET * PELKO_BULK_MAX_PACKET;
    uint64_t requested = 0, received = 0;
    size_t in_flight = 0;
    bool ended = false;
    pelko_status status = PELKO_OK;
    *outcome = {0, download_end::failure};
    auto take = [&](stream_slot* slot, const bulk_completion& done) {
        download_take taken =
            take_download_transfer(length, limit, received, slot->length - slot->moved, done);
        // A transfer that failed still brought its bytes, as one taken back does: they are kept.
        if (taken.keep > 0) {
            status = sink(slot->buffer.data() + slot->moved, taken.keep);
            if (status != PELKO_OK) return;
            received += taken.keep;
            progress(received);
        }
        if (done.status != PELKO_OK) {
            status = confirm_link(stream.port, done.status);
            *detail =
                "download stopped after " + bytes_text(received) + ": " + pelko_status_name(done.status);
            return;
        }
        slot->moved += done.actual;
        if (done.actual > 0) stream.silent_ms = 0;
        if (!taken.ends) return;
        ended = true;
        outcome->end = taken.end;
        if (taken.end == download_end::too_long) {
            status = PELKO_ERROR_BAD_REPLY;
            *detail = "the board sent more than " + bytes_text(limit) + ", the most its image can hold";
        }
    };
    for (;;) {
        while (status == PELKO_OK && !ended && !stream.free_slots.empty() &&
               (known ? requested < request_total : requested <= limit)) {
            stream_slot* slot = stream.free_slots.back();
            slot->length = known ? size_t(std::min<uint64_t>(slot->buffer.size(), request_total - requested))
                                 : slot->buffer.size();
            slot->moved = 0;
            status = submit_slot(&stream, slot, detail);
            if (status != PELKO_OK) break;
            stream.free_slots.pop_back();
            stream.queued.push_back(slot);
            requested += slot->length;
            ++in_flight;
        }
        if (in_flight == 0) break;
        bulk_completion done;
        if (status == PELKO_OK && !ended && stream.port->wait_oldest(stream.step_ms, &done)) {
            --in_flight;
            stream_slot* slot = stream.queued.front();
            stream.queued.pop_front();
            stream.free_slots.push_back(slot);
            take(slot, done);
            continue;
        }
        // Stopping, or no transfer completed for a check period: everything comes back, and the
        // bytes inside the transfers count, in order (after a quiet end, the oldest may hold the
        // image's tail).
        std::vector<bulk_completion> completions = take_back(&stream, in_flight);
        in_flight = 0;
        count_silence(&stream, moved_any(completions));
        for (size_t i = 0; i < completions.size(); ++i)
            if (status == PELKO_OK && !ended) take(stream.queued[i], completions[i]);
        stream.free_slots.insert(stream.free_slots.end(), stream.queued.begin(), stream.queued.end());
        stream.queued.clear();
        requested = received;
        if (status != PELKO_OK || ended) break;
        unsigned limit_ms = known ? link->timeouts.bulk_ms : link->timeouts.idle_ms;
        if (stream.silent_ms < limit_ms) continue;
        status = silent_board(link);
        if (status == PELKO_OK) {
            ended = true;
            outcome->end = download_end::quiet;
            break;
        }
        *detail = "the board sent " + bytes_text(received) + (known ? " of " + bytes_text(length) : "") +
                  ", then nothing for " + std::to_string(limit_ms) + " ms, and " +
                  (status == PELKO_ERROR_LINK_LOST ? "went away" : "stopped answering");
        break;
    }
    outcome->bytes = received;
    if (status != PELKO_OK) outcome->end = download_end::failure;
    if (status != PELKO_ERROR_LINK_LOST) stream.port->clear_halt(endpoint);
    return status;
}

pelko_status download_image(board_link* link, uint64_t length, const stream_sink& sink,
                            const stream_progress& progress, download_outcome* outcome, std::string* detail,
                            uint64_t limit) {
    *outcome = {0, download_end::failure};
    progress(0);
    std::vector<uint8_t> reply;
    pelko_status status =
        run_vendor_request(link, ORLIX_READ_FIRMWARE, make_read_firmware_request(length), &reply, detail);
    return status != PELKO_OK
               ? status
               : receive_stream(link, PELKO_EP_BULK_IN, length, limit, sink, progress, outcome, detail);
}
