#include "bulk_stream.h"

#include <algorithm>
#include <deque>
#include <functional>
#include <string>
#include <vector>

namespace {

// One transfer's buffer and how much of it has moved; a transfer taken back part-way is sent again
// from where it stopped.
struct stream_slot {
    std::vector<uint8_t> buffer;
    size_t length;
    size_t moved;
};

// The transfers of one stream on one endpoint, in the order they were submitted, and how it goes.
struct bulk_stream {
    usb_port* port;
    uint8_t endpoint;
    std::vector<stream_slot> slots; // never move once made: the port holds their buffers
    std::deque<stream_slot*> queued;
    std::vector<stream_slot*> free_slots;
    size_t in_flight;
    unsigned step_ms;   // how long to wait for a completion before taking stock
    unsigned silent_ms; // check periods in a row in which no byte moved, in milliseconds
    pelko_status status;
    bool ended; // a download reached its end
    std::string* detail;
};

void open_stream(board_link* link, uint8_t endpoint, bulk_stream* stream, std::string* detail) {
    stream->port = link->port.get();
    stream->endpoint = endpoint;
    stream->slots.resize(std::max(1u, link->shape.in_flight));
    for (stream_slot& slot : stream->slots) {
        slot.buffer.resize(link->shape.transfer_size);
        stream->free_slots.push_back(&slot);
    }
    stream->in_flight = 0;
    stream->step_ms = std::max(1u, std::min(link->timeouts.idle_ms, link->timeouts.bulk_ms));
    stream->silent_ms = 0;
    stream->status = PELKO_OK;
    stream->ended = false;
    stream->detail = detail;
}

bool going(const bulk_stream& stream) {
    return stream.status == PELKO_OK && !stream.ended;
}

// Submits what is left of the slot's transfer; false when that failed (the stream's status says why).
bool submit_slot(bulk_stream* stream, stream_slot* slot) {
    pelko_status status =
        stream->port->submit(stream->endpoint, slot->buffer.data() + slot->moved, slot->length - slot->moved);
    if (status == PELKO_OK) {
        ++stream->in_flight;
        return true;
    }
    *stream->detail = std::string("submitting a bulk transfer: ") + pelko_status_name(status);
    stream->status = confirm_link(stream->port, status);
    return false;
}

// Takes back every queued transfer; their completions, oldest first. Nothing is in flight after.
std::vector<bulk_completion> take_back(bulk_stream* stream) {
    stream->port->cancel_transfers();
    std::vector<bulk_completion> done(stream->in_flight);
    for (bulk_completion& completion : done)
        stream->port->wait_oldest(0, &completion);
    stream->in_flight = 0;
    return done;
}

bool moved_any(const std::vector<bulk_completion>& completions) {
    for (const bulk_completion& completion : completions)
        if (completion.actual > 0) return true;
    return false;
}

// What a stream in one direction does with its transfers; run_stream drives them.
struct stream_steps {
    // Sets up a free slot's next transfer; false when there is none (all asked for, or the source
    // failed).
    std::function<bool(stream_slot* slot)> fill;
    // The oldest transfer completed in the normal course; its slot is free again.
    std::function<void(stream_slot* slot, const bulk_completion& done)> completed;
    // The queued transfers came back after a check period, completions oldest first. What stays in
    // the queue afterwards is submitted again from where it stopped.
    std::function<void(const std::vector<bulk_completion>& completions)> taken_back;
    // No byte moved for silence_limit_ms: decides how the stream ends.
    std::function<void()> went_quiet;
    unsigned silence_limit_ms;
};

// The skeleton of both directions: keeps transfers in flight while the stream goes, takes them back
// when none completes for a check period (or the stream stops), counts the silence, and submits what
// is left again.
void run_stream(bulk_stream* stream, const stream_steps& steps) {
    for (;;) {
        while (going(*stream) && !stream->free_slots.empty()) {
            stream_slot* slot = stream->free_slots.back();
            if (!steps.fill(slot) || !submit_slot(stream, slot)) break;
            stream->free_slots.pop_back();
            stream->queued.push_back(slot);
        }
        if (stream->in_flight == 0) return;
        bulk_completion done;
        if (going(*stream) && stream->port->wait_oldest(stream->step_ms, &done)) {
            --stream->in_flight;
            stream_slot* slot = stream->queued.front();
            stream->queued.pop_front();
            stream->free_slots.push_back(slot);
            steps.completed(slot, done);
            continue;
        }
        // Stopping, or no transfer completed for a check period: everything comes back, and the
        // bytes moved inside the transfers count as progress.
        std::vector<bulk_completion> completions = take_back(stream);
        if (!going(*stream)) return;
        stream->silent_ms = moved_any(completions) ? 0 : stream->silent_ms + stream->step_ms;
        steps.taken_back(completions);
        if (!going(*stream)) return;
        if (stream->silent_ms >= steps.silence_limit_ms) {
            steps.went_quiet();
            return;
        }
        for (size_t i = 0; i < stream->queued.size() && submit_slot(stream, stream->queued[i]); ++i) {
        }
    }
}

std::string bytes_text(uint64_t bytes) {
    return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
}

// Sends the board a vendor request after its stream went quiet for its limit, and classifies the
// answer: PELKO_OK while its daemon still answers (so the stream has ended), PELKO_ERROR_TIMEOUT when
// it stopped answering, and PELKO_ERROR_LINK_LOST when it is gone. A standard request would not do:
// the board's kernel answers those even when the daemon hangs.
pelko_status probe_silent_board(board_link* link) {
    std::vector<uint8_t> reply;
    std::string ignored;
    pelko_status answer =
        run_vendor_request(link, ORLIX_GET_VERSION, make_vendor_request(ORLIX_GET_VERSION), &reply, &ignored);
    if (answer == PELKO_OK || answer == PELKO_ERROR_BAD_REPLY || answer == PELKO_ERROR_STALL) return PELKO_OK;
    return answer == PELKO_ERROR_LINK_LOST ? answer : PELKO_ERROR_TIMEOUT;
}

// Counts what a transfer of an upload that came back moved into *sent; false when the stream must
// stop.
bool account_sent(bulk_stream* stream, stream_slot* slot, const bulk_completion& done, uint64_t* sent) {
    slot->moved += done.actual;
    *sent += done.actual;
    if (done.actual > 0) stream->silent_ms = 0;
    if (done.status != PELKO_OK) {
        stream->status = confirm_link(stream->port, done.status);
        *stream->detail = "upload stopped after " + bytes_text(*sent) + ": " + pelko_status_name(done.status);
    } else if (!done.cancelled && slot->moved < slot->length) {
        stream->status = PELKO_ERROR_IO;
        *stream->detail =
            "the board took " + bytes_text(slot->moved) + " of a " + bytes_text(slot->length) + " transfer";
    }
    return stream->status == PELKO_OK;
}

// An upload's transfers taken back: what each moved counts, in order, and the slots sent whole are
// free again; the rest are sent again from where they stopped. A transfer that moved data after an
// earlier one stopped short would leave a gap in the image.
void account_taken_back(bulk_stream* stream, const std::vector<bulk_completion>& completions,
                        uint64_t* sent) {
    bool short_before = false;
    for (size_t i = 0; i < completions.size() && stream->status == PELKO_OK; ++i) {
        stream_slot* slot = stream->queued[i];
        if (short_before && completions[i].actual > 0) {
            stream->status = PELKO_ERROR_IO;
            *stream->detail =
                "a transfer moved data after an earlier one stopped short: the image on the board has a gap";
        } else if (account_sent(stream, slot, completions[i], sent)) {
            short_before = slot->moved < slot->length;
        }
    }
    while (!stream->queued.empty() && stream->queued.front()->moved == stream->queued.front()->length) {
        stream->free_slots.push_back(stream->queued.front());
        stream->queued.pop_front();
    }
}

// A download as its transfers come back: what it asks for (length, 0: the whole image, at most
// limit bytes), what it received, and where the bytes go.
struct download {
    uint64_t length, limit;
    uint64_t received;
    const stream_sink& sink;
    const stream_progress& progress;
    download_outcome* outcome;
};

// Keeps the bytes of one transfer that came back that belong to the image (also those of one that
// failed or was taken back) and decides whether the download is over.
void take_transfer(bulk_stream* stream, download* load, stream_slot* slot, const bulk_completion& done) {
    download_take taken =
        take_download_transfer(load->length, load->limit, load->received, slot->length - slot->moved, done);
    if (taken.keep > 0) {
        stream->status = load->sink(slot->buffer.data() + slot->moved, taken.keep);
        if (stream->status != PELKO_OK) return;
        load->received += taken.keep;
        load->progress(load->received);
    }
    if (done.status != PELKO_OK) {
        stream->status = confirm_link(stream->port, done.status);
        *stream->detail =
            "download stopped after " + bytes_text(load->received) + ": " + pelko_status_name(done.status);
        return;
    }
    slot->moved += done.actual;
    if (done.actual > 0) stream->silent_ms = 0;
    if (!taken.ends) return;
    stream->ended = true;
    load->outcome->end = taken.end;
    if (taken.end == download_end::too_long) {
        stream->status = PELKO_ERROR_BAD_REPLY;
        *stream->detail =
            "the board sent more than " + bytes_text(load->limit) + ", the most its image can hold";
    }
}

} // namespace

pelko_status send_stream(board_link* link, uint8_t endpoint, uint64_t size, const stream_source& source,
                         const stream_progress& progress, uint64_t* sent, std::string* detail) {
    bulk_stream stream;
    open_stream(link, endpoint, &stream, detail);
    pelko_status source_status = PELKO_OK;
    uint64_t read = 0;
    *sent = 0;
    stream_steps steps;
    steps.fill = [&](stream_slot* slot) {
        if (source_status != PELKO_OK || read == size) return false;
        slot->length = size_t(std::min<uint64_t>(slot->buffer.size(), size - read));
        slot->moved = 0;
        source_status = source(slot->buffer.data(), slot->length);
        read += slot->length;
        return source_status == PELKO_OK;
    };
    // What a failed transfer moved still counts: the failure's detail and the progress name one count.
    steps.completed = [&](stream_slot* slot, const bulk_completion& done) {
        account_sent(&stream, slot, done, sent);
        progress(*sent);
    };
    steps.taken_back = [&](const std::vector<bulk_completion>& completions) {
        account_taken_back(&stream, completions, sent);
        progress(*sent);
    };
    steps.went_quiet = [&] {
        stream.status = probe_silent_board(link);
        if (stream.status == PELKO_OK) stream.status = PELKO_ERROR_TIMEOUT;
        *detail = "the board took " + bytes_text(*sent) + " of " + bytes_text(size) +
                  " and then nothing for " + std::to_string(link->timeouts.bulk_ms) + " ms";
    };
    steps.silence_limit_ms = link->timeouts.bulk_ms;
    run_stream(&stream, steps);
    return stream.status != PELKO_OK ? stream.status : source_status;
}

// The bulk part of an upload the board has opened: the data, then the two zero-length packets. A
// source failure still closes the upload on the board, with what was sent.
static pelko_status send_upload(board_link* link, uint64_t size, const stream_source& source,
                                const stream_progress& progress, std::string* detail) {
    pelko_status source_status = PELKO_OK;
    auto watched_source = [&](uint8_t* buffer, size_t length) {
        return source_status = source(buffer, length);
    };
    uint64_t sent = 0;
    pelko_status status = send_stream(link, PELKO_EP_BULK_OUT, size, watched_source, progress, &sent, detail);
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

pelko_status upload_image(board_link* link, uint64_t size, const stream_source& source,
                          const stream_progress& progress, std::string* detail) {
    progress(0);
    std::vector<uint8_t> reply;
    pelko_status status = run_vendor_request(link, ORLIX_WRITE_FIRMWARE,
                                             make_vendor_request(ORLIX_WRITE_FIRMWARE), &reply, detail);
    return status != PELKO_OK ? status : send_upload(link, size, source, progress, detail);
}

pelko_status upload_extent_stream(board_link* link, uint64_t size, const stream_source& source,
                                  const stream_progress& progress, upload_outcome_report* opened,
                                  std::string* detail, const vendor_request& request) {
    std::vector<uint8_t> reply;
    const unsigned operation = request.bRequest & PELKO_OPERATION_MASK;
    pelko_status status = run_vendor_request(link, operation, request, &reply, detail);
    if (status == PELKO_OK)
        status = parse_upload_outcome(reply.data(), reply.size(), opened, detail, operation);
    if (status != PELKO_OK) return status;
    progress(0);
    return send_upload(link, size, source, progress, detail);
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
    open_stream(link, endpoint, &stream, detail);
    const bool known = length > 0;
    const uint64_t request_total =
        (length + PELKO_BULK_MAX_PACKET - 1) / PELKO_BULK_MAX_PACKET * PELKO_BULK_MAX_PACKET;
    uint64_t requested = 0;
    *outcome = {0, download_end::failure};
    download load{length, limit, 0, sink, progress, outcome};
    stream_steps steps;
    steps.fill = [&](stream_slot* slot) {
        if (known ? requested >= request_total : requested > limit) return false;
        slot->length = known ? size_t(std::min<uint64_t>(slot->buffer.size(), request_total - requested))
                             : slot->buffer.size();
        slot->moved = 0;
        requested += slot->length;
        return true;
    };
    steps.completed = [&](stream_slot* slot, const bulk_completion& done) {
        take_transfer(&stream, &load, slot, done);
    };
    // The bytes inside the transfers count, in order (after a quiet end, the oldest may hold the
    // image's tail); every transfer is then asked for afresh.
    steps.taken_back = [&](const std::vector<bulk_completion>& completions) {
        for (size_t i = 0; i < completions.size(); ++i)
            if (going(stream)) take_transfer(&stream, &load, stream.queued[i], completions[i]);
        stream.free_slots.insert(stream.free_slots.end(), stream.queued.begin(), stream.queued.end());
        stream.queued.clear();
        requested = load.received;
    };
    steps.silence_limit_ms = known ? link->timeouts.bulk_ms : link->timeouts.idle_ms;
    steps.went_quiet = [&] {
        stream.status = probe_silent_board(link);
        stream.ended = stream.status == PELKO_OK;
        if (stream.ended)
            outcome->end = download_end::quiet;
        else
            *detail = "the board sent " + bytes_text(load.received) +
                      (known ? " of " + bytes_text(length) : "") + ", then nothing for " +
                      std::to_string(steps.silence_limit_ms) + " ms, and " +
                      (stream.status == PELKO_ERROR_LINK_LOST ? "went away" : "stopped answering");
    };
    run_stream(&stream, steps);
    outcome->bytes = load.received;
    if (stream.status != PELKO_OK) outcome->end = download_end::failure;
    if (stream.status != PELKO_ERROR_LINK_LOST) stream.port->clear_halt(endpoint);
    return stream.status;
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
