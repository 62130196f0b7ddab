/*
 * Keeps one record of the latest upload, read and changed only under outcome_lock. Opening an
 * upload replaces the whole record; later notes that carry an upload number pass through note,
 * which drops those for another upload. The state goes from receiving through storing to stored,
 * or leaves that path as withdrawn or failed, and each step checks the state it starts from, so a
 * late note cannot undo an ending.
 */
#include "upload_outcome.h"

#include <endian.h>

#include <mutex>

namespace {

struct upload_outcome {
    unsigned upload = 0; // 0: none since start
    orlix_upload_state state = UPLOAD_NONE;
    // Stays true when a later write fails, which tells that case from a failed open.
    bool image_opened = false;
    int error = 0;
    uint64_t bytes_received = 0;
    uint64_t bytes_stored = 0;
    bool sparse = false;
    digest_form form = digest_form::concatenated; // a range list's: whole or blocks
    uint64_t block_size = 0;
    std::vector<flash_extent> extents{}; // sparse: as written
};

std::mutex outcome_lock;
upload_outcome outcome; // under outcome_lock

// Runs `change` on the record when it is about `upload`.
template <typename F> void note(unsigned upload, F change) {
    std::lock_guard guard(outcome_lock);
    // Number 0 would match the record as it is before the first upload, hence the second test.
    if (outcome.upload == upload && upload != 0) change(outcome);
}

void fail(upload_outcome& o, int error) {
    // Only an earlier failure blocks this one: a withdrawn or stored upload still turns to failed.
    if (o.state == UPLOAD_FAILED) return;
    o.state = UPLOAD_FAILED;
    o.error = error;
}

} // namespace

void note_upload_opened(unsigned upload, int fd, int open_errno, bool sparse) {
    std::lock_guard guard(outcome_lock);
    // Fields not named here return to their defaults, so counts restart at 0 and old extents go.
    outcome = {.upload = upload,
               .state = fd > 0 ? UPLOAD_RECEIVING : UPLOAD_FAILED,
               .image_opened = fd > 0,
               .error = fd > 0 ? 0 : open_errno,
               .sparse = sparse};
}

void note_chunk_received(unsigned upload, int64_t n) {
    note(upload, [n](upload_outcome& o) { o.bytes_received += static_cast<uint64_t>(n); });
}

void note_chunk_stored(unsigned upload, int64_t n) {
    note(upload, [n](upload_outcome& o) { o.bytes_stored += static_cast<uint64_t>(n); });
}

void note_upload_closing(unsigned upload) {
    note(upload, [](upload_outcome& o) {
        if (o.state == UPLOAD_RECEIVING) o.state = UPLOAD_STORING;
    });
}

void note_upload_released(unsigned upload) {
    // The worker calls this even after a failed flush or a refused stream; the state is then
    // failed or withdrawn and stays so.
    note(upload, [](upload_outcome& o) {
        if (o.state == UPLOAD_STORING) o.state = UPLOAD_STORED;
    });
}

void note_upload_withdrawn(unsigned upload) {
    note(upload, [](upload_outcome& o) {
        if (o.state == UPLOAD_RECEIVING) o.state = UPLOAD_WITHDRAWN;
    });
}

void note_upload_failed(unsigned upload, int error) {
    note(upload, [error](upload_outcome& o) { fail(o, error); });
}

void note_upload_refused(unsigned upload, int error) {
    note(upload, [error](upload_outcome& o) {
        // An upload that already failed keeps its storage errno instead of the rule's number.
        if (o.state != UPLOAD_RECEIVING && o.state != UPLOAD_STORING) return;
        o.state = UPLOAD_WITHDRAWN;
        o.error = error;
    });
}

void note_range_list(digest_form form, uint64_t block_size) {
    // Takes no upload number, so it must follow its own open: an earlier call would be wiped by
    // it.
    std::lock_guard guard(outcome_lock);
    outcome.form = form;
    outcome.block_size = block_size;
}

void note_upload_extents(unsigned upload, std::vector<flash_extent> extents) {
    note(upload, [&extents](upload_outcome& o) { o.extents = std::move(extents); });
}

bool stored_upload_extents(std::vector<flash_extent>* extents, digest_form* form, uint64_t* block_size) {
    std::lock_guard guard(outcome_lock);
    // On false the outputs stay untouched.
    if (!outcome.sparse || outcome.state != UPLOAD_STORED) return false;
    *extents = outcome.extents;
    *form = outcome.form;
    *block_size = outcome.block_size;
    return true;
}

orlix_upload_outcome upload_outcome_record() {
    std::lock_guard guard(outcome_lock);
    return {.operation = ORLIX_GET_STATUS,
            .zero = {},
            .state = outcome.state,
            .image_opened = outcome.image_opened,
            .features = htole16(PELKO_FEATURE_NAMED_RANGES | PELKO_FEATURE_FILL),
            .error = static_cast<int32_t>(htole32(static_cast<uint32_t>(outcome.error))),
            .upload = htole32(outcome.upload),
            .bytes_received = htole64(outcome.bytes_received),
            .bytes_stored = htole64(outcome.bytes_stored)};
}
