/*
 * Checks through the board's own records that an upload was stored whole and that the stored bytes
 * have the image's digest. The records are probed before the upload, because the upload is later
 * recognised by its number being one higher; during the upload watch_upload looks for an early
 * end, and afterwards check_upload_outcome waits for the final state. Digests are then started and
 * polled, either over the image's first bytes or over a list of mapped ranges that is sent to the
 * board as an upload of its own. Every wait asks the caller's gate, which can end it.
 */
#include "board_verification.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "block_delta.h"
#include "board_status.h"
#include "bulk_stream.h"
#include "extent_stream_writer.h"
#include "sha256.h"

namespace {

using verification_clock = std::chrono::steady_clock;

// How often the board's records are asked for while it stores or hashes: each ask is one short
// control request, which the board answers at once whatever its storage does.
constexpr auto poll_interval = std::chrono::milliseconds(10);

// Whole seconds only, the rest is cut off: 1999 ms gives "1 s".
std::string seconds_text(verification_clock::duration duration) {
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(duration).count()) + " s";
}

// Polls the digest record until the digest `number` is no longer working, or the deadline passed.
pelko_status await_digest(board_link* link, uint32_t number, verification_clock::time_point deadline,
                          const chunk_gate& gate, const stream_progress& progress, digest_report* report,
                          std::string* detail) {
    // *report must already hold the record from the start or from an earlier poll; if that digest
    // has ended, no request is sent. PELKO_OK means only that it ended, so the caller still has to
    // tell done from failed.
    while (report->state == DIGEST_WORKING) {
        pelko_status status = gate(detail);
        if (status != PELKO_OK) return status;
        if (verification_clock::now() > deadline) {
            *detail = "the board's digest made " + std::to_string(report->bytes_hashed) + " of " +
                      std::to_string(report->length) + " bytes in its time limit";
            return PELKO_ERROR_TIMEOUT;
        }
        std::this_thread::sleep_for(poll_interval);
        status = read_digest_status(link, report, detail);
        if (status != PELKO_OK) return status;
        // The board keeps the record of its latest digest only. Without this check, the end of a
        // digest started by someone else would pass for the end of ours.
        if (report->digest != number) {
            *detail = "the board's digest record is about digest " + std::to_string(report->digest) +
                      ", not " + std::to_string(number);
            return PELKO_ERROR_BAD_REPLY;
        }
        if (progress) progress(report->bytes_hashed);
    }
    return PELKO_OK;
}

// A digest that an earlier run left working refuses a start: that one is waited for, then ours starts.
pelko_status start_digest(board_link* link, uint64_t length, verification_clock::time_point deadline,
                          const chunk_gate& gate, digest_report* report, std::string* detail) {
    pelko_status status = start_board_digest(link, length, report, detail);
    // A stall has two meanings, a digest still working or no digest offered, and the digest record
    // read next tells them apart. That read writes its text to `ignored`, so the first stall's
    // detail survives when it is the one returned.
    if (status != PELKO_ERROR_STALL) return status;
    digest_report earlier;
    std::string ignored;
    if (read_digest_status(link, &earlier, &ignored) != PELKO_OK || earlier.state != DIGEST_WORKING)
        return status;
    // The earlier digest is waited for without progress, since its bytes are not ours, and against
    // the same deadline. How it ended does not matter; the start is then tried once more, and a
    // second stall goes to the caller.
    status = await_digest(link, earlier.digest, deadline, gate, {}, &earlier, detail);
    return status == PELKO_OK ? start_board_digest(link, length, report, detail) : status;
}

// Why the board withdrew an upload, from the errno its record gives: the rule of the sparse upload's
// extent stream that was broken, or its own read being cut short.
std::string withdrawal_reason(int error) {
    switch (error) {
    case 0:
        return "its read of the upload was interrupted";
    case EBADMSG:
        return "the extent stream was malformed (a header out of step, or data after its end)";
    case E2BIG:
        return "the upload has more extents than the board takes";
    case EFBIG:
        return "an extent is longer than the board takes";
    case ERANGE:
        return "the extents overlap or are out of order";
    case ENOSPC:
        return "an extent ends past the board's flash";
    case ENODATA:
        return "the upload ended before its last extent was complete";
    default:
        return strerror(error);
    }
}

// A failed or withdrawn upload, named from its record; PELKO_OK for any other state.
pelko_status ended_upload(const upload_outcome_report& outcome, uint64_t image_size, std::string* detail) {
    // image_opened separates a board that never opened its storage for the image from one that
    // failed while writing to it.
    if (outcome.state == UPLOAD_FAILED) {
        *detail = std::string("the board could not ") + (outcome.image_opened ? "store" : "open") +
                  " the image: " + strerror(outcome.error);
        return PELKO_ERROR_SHORT_IMAGE;
    }
    if (outcome.state == UPLOAD_WITHDRAWN) {
        *detail = "the board withdrew the upload after storing " + std::to_string(outcome.bytes_stored) +
                  " of " + std::to_string(image_size) + " bytes: " + withdrawal_reason(outcome.error);
        return PELKO_ERROR_SHORT_IMAGE;
    }
    return PELKO_OK;
}

} // namespace

const char* verification_method_name(verification_method method) {
    return method == verification_method::board_digest ? "board_digest"
           : method == verification_method::readback   ? "readback"
                                                       : "";
}

// Takes the baseline for check_upload_outcome and watch_upload, so it must run before the upload
// starts. From a board that stalls the request the outcome stays zeroed, which leaves last_upload
// 0 and no features set.
pelko_status probe_board_records(board_link* link, board_records* records, std::string* detail) {
    upload_outcome_report outcome{};
    pelko_status status = board_offers_status(link, &records->offered, detail, &outcome);
    records->last_upload = outcome.upload;
    records->features = outcome.features;
    return status;
}

verification_method choose_verification(const board_records& records, bool verify, bool force_readback) {
    if (!verify) return verification_method::none;
    return records.offered && !force_readback ? verification_method::board_digest
                                              : verification_method::readback;
}

// Polls until the board is neither receiving nor storing, then judges the record in order: the
// right upload, not failed or withdrawn, stored, and with exactly image_size bytes.
pelko_status check_upload_outcome(board_link* link, const board_records& before, uint64_t image_size,
                                  const chunk_gate& gate, std::string* detail) {
    upload_outcome_report outcome{};
    uint64_t stored_before = 0;
    auto moved = verification_clock::now();
    // The limit is on time without progress, not on the whole wait: each change of bytes_stored
    // restarts it, so a slow board that keeps storing is never timed out.
    const auto limit = std::chrono::milliseconds(link->timeouts.bulk_ms);
    for (;;) {
        pelko_status status = read_upload_outcome(link, &outcome, detail);
        if (status != PELKO_OK) return status;
        if (outcome.state != UPLOAD_RECEIVING && outcome.state != UPLOAD_STORING) break;
        if (outcome.bytes_stored != stored_before) {
            stored_before = outcome.bytes_stored;
            moved = verification_clock::now();
        } else if (verification_clock::now() - moved > limit) {
            *detail = "the board stored no more of the image for " + seconds_text(limit) + " (" +
                      std::to_string(outcome.bytes_stored) + " of " + std::to_string(image_size) + " bytes)";
            return PELKO_ERROR_TIMEOUT;
        }
        status = gate(detail);
        if (status != PELKO_OK) return status;
        std::this_thread::sleep_for(poll_interval);
    }
    // The upload just made must be the next one after the baseline: with last_upload 7 only record
    // 8 counts. Otherwise the stored state of an earlier upload could be taken for this one's.
    if (outcome.upload != before.last_upload + 1) {
        *detail = "the board's upload record is about upload " + std::to_string(outcome.upload) + ", not " +
                  std::to_string(before.last_upload + 1);
        return PELKO_ERROR_BAD_REPLY;
    }
    pelko_status ended = ended_upload(outcome, image_size, detail);
    if (ended != PELKO_OK) return ended;
    if (outcome.state != UPLOAD_STORED) {
        *detail = "the board reports no upload after this one";
        return PELKO_ERROR_BAD_REPLY;
    }
    // A stored state alone is not enough: a board that closed the upload after 2048 of 4096 bytes
    // is caught here.
    if (outcome.bytes_stored == image_size) return PELKO_OK;
    *detail = "the board stored " + std::to_string(outcome.bytes_stored) + " bytes of an image of " +
              std::to_string(image_size) + " bytes";
    return PELKO_ERROR_SHORT_IMAGE;
}

// Lets a long upload stop early once the board has given it up. It asks at most once per
// UPLOAD_WATCH_BYTES confirmed, and an upload still in progress gives PELKO_OK.
pelko_status watch_upload(upload_watch* watch, uint64_t confirmed, std::string* detail) {
    if (confirmed < watch->next_check) return PELKO_OK;
    // Counted from the bytes confirmed now, not from the old mark, so a large jump costs one
    // request instead of a run of them.
    watch->next_check = confirmed + UPLOAD_WATCH_BYTES;
    upload_outcome_report outcome{};
    pelko_status status = read_upload_outcome(watch->link, &outcome, detail);
    if (status != PELKO_OK) return status;
    // A record of another upload is judged once the upload is closed.
    if (outcome.upload != watch->before.last_upload + 1) return PELKO_OK;
    return ended_upload(outcome, watch->image_size, detail);
}

namespace {

// Starts the board's digest of the image's first `length` bytes (0: of the range list the board holds,
// `expected` bytes) and waits for its end: *report is its final record, done over `expected` bytes.
pelko_status run_board_digest(board_link* link, uint64_t length, uint64_t expected, const chunk_gate& gate,
                              const stream_progress& progress, digest_report* report, std::string* detail) {
    // BOARD_DIGEST_MIN_RATE works as bytes per second: a digest of three times that many bytes
    // gets 3000 ms on top of the bulk timeout.
    auto allowed = std::chrono::milliseconds(link->timeouts.bulk_ms) +
                   std::chrono::milliseconds(expected * 1000 / BOARD_DIGEST_MIN_RATE);
    // Set before the start, so waiting for an earlier digest uses up the same allowance.
    auto deadline = verification_clock::now() + allowed;
    *report = {};
    pelko_status status = start_digest(link, length, deadline, gate, report, detail);
    if (status == PELKO_OK)
        status = await_digest(link, report->digest, deadline, gate, progress, report, detail);
    if (status == PELKO_ERROR_TIMEOUT) *detail += " (" + seconds_text(allowed) + ")";
    if (status != PELKO_OK) return status;
    // ENODATA means the stored image ran out before the digest's length, and bytes_hashed then
    // tells where it ends.
    if (report->state == DIGEST_FAILED && report->error == ENODATA) {
        *detail = "the board's image ends after " + std::to_string(report->bytes_hashed) + " of " +
                  std::to_string(expected) + " bytes";
        return PELKO_ERROR_SHORT_IMAGE;
    }
    if (report->state == DIGEST_FAILED) {
        *detail =
            std::string("the board could not read its image for its digest: ") + strerror(report->error);
        return PELKO_ERROR_SHORT_IMAGE;
    }
    // When the range list is hashed the request carries length 0, so the record's length is what
    // shows that the board covered as many bytes as the list names.
    if (report->state != DIGEST_DONE || report->length != expected) {
        *detail = "the board's digest record is not the digest of " + std::to_string(expected) + " bytes";
        return PELKO_ERROR_BAD_REPLY;
    }
    return PELKO_OK;
}

// Names the extents of `map` to the board as a range list for a digest in `form`, and waits until the
// board holds the list. PELKO_ERROR_STALL from a board that does not take one.
pelko_status name_ranges(board_link* link, const image_map& map, uint16_t form, uint16_t block_units,
                         const chunk_gate& gate, std::string* detail) {
    // The writer gets no source of image bytes, and the same flag goes to extent_stream_size, so
    // the announced size and the stream written agree.
    extent_stream_writer writer(map, {}, true);
    auto source = [&](uint8_t* buffer, size_t length) {
        pelko_status status = gate(detail);
        return status == PELKO_OK ? writer.fill(buffer, length) : status;
    };
    upload_outcome_report opened{};
    pelko_status status = upload_extent_stream(
        link, extent_stream_size(map, true), source, [](uint64_t) {}, &opened, detail,
        make_name_ranges_request(form, block_units));
    if (status != PELKO_OK) return status;
    // The list has an upload number of its own, given in `opened`. check_upload_outcome expects
    // the baseline plus one, so number 8 is passed as 7. The image size is 0 because none of the
    // list is stored as image bytes.
    status = check_upload_outcome(link, {true, opened.upload - 1}, 0, gate, detail);
    if (status != PELKO_OK) *detail = "the board did not take the list of the mapped ranges: " + *detail;
    return status;
}

} // namespace

// Has the board hash the ranges of `map` block by block and collects the digests page by page. The
// order is fixed: the list must be held before the digest starts, and the pages exist only once it
// is done. On failure *list may be partly filled.
pelko_status read_board_block_list(board_link* link, const image_map& map, uint64_t block_size,
                                   const chunk_gate& gate, const stream_progress& progress,
                                   board_block_list* list, std::string* detail) {
    *list = {};
    const uint64_t total = mapped_bytes(map);
    // The request carries the block size in units of PELKO_BLOCK_UNIT as 16 bits, so block_size
    // must be a multiple of that unit.
    pelko_status status =
        name_ranges(link, map, PELKO_RANGES_BLOCKS, uint16_t(block_size / PELKO_BLOCK_UNIT), gate, detail);
    digest_report report{};
    if (status == PELKO_OK) status = run_board_digest(link, 0, total, gate, progress, &report, detail);
    if (status != PELKO_OK) return status;
    list->length = report.length;
    list->sha256 = report.sha256;
    block_digests_page page{};
    do {
        const size_t first = list->digests.size();
        // The request has 16 bits for the first block; a larger index would wrap and fetch an
        // early page again.
        status = first > UINT16_MAX ? PELKO_ERROR_BAD_REPLY
                                    : read_block_digests(link, uint16_t(first), &page, detail);
        if (status != PELKO_OK) return status;
        // Pages are fetched by separate requests, so each must continue exactly where the list
        // ends, belong to the digest just run and repeat the first page's block count. That also
        // keeps page.blocks - first from going below zero.
        if (page.first != first || page.digest != report.digest || page.blocks > PELKO_BLOCK_DIGESTS_MAX ||
            (first > 0 && page.blocks != list->blocks)) {
            *detail = "the board's page of block digests from block " + std::to_string(first) +
                      " is not one of digest " + std::to_string(report.digest);
            return PELKO_ERROR_BAD_REPLY;
        }
        list->blocks = page.blocks;
        // The last page may be only partly used: with 70 blocks and 32 digests to a page, the page
        // from block 64 gives 6.
        const size_t take = std::min<size_t>(page.sha256.size(), page.blocks - first);
        list->digests.insert(list->digests.end(), page.sha256.begin(),
                             page.sha256.begin() + std::ptrdiff_t(take));
    } while (list->digests.size() < list->blocks);
    return PELKO_OK;
}

namespace {

// After the named digest differed: the board's block digests of the same ranges, compared one by one
// with the image's, name the first block that differs in *where ("" when the board cannot tell).
pelko_status find_differing_block(board_link* link, const prepared_image& image, const chunk_gate& gate,
                                  std::string* where, std::string* detail) {
    const image_map& map = image.map;
    const uint64_t block_size = delta_block_size(map);
    // Without a block size for this map there is nothing to compare; *where stays empty and the
    // caller reports the mismatch without a place.
    if (block_size == 0) return PELKO_OK;
    board_block_list board;
    pelko_status status = read_board_block_list(link, map, block_size, gate, {}, &board, detail);
    // These mean that the board cannot tell, which must not hide the mismatch already found, so
    // they count as success with *where empty. Other failures are returned.
    if (status == PELKO_ERROR_BAD_REPLY || status == PELKO_ERROR_STALL) return PELKO_OK;
    const std::vector<image_extent> blocks = cut_blocks(map, block_size);
    std::vector<std::string> expected;
    if (status == PELKO_OK) status = image_block_digests(image, blocks, &expected, detail);
    if (status != PELKO_OK) return status;
    const block_delta delta = compare_block_digests(map, blocks, expected, board);
    if (!delta.note.empty() || delta.send.extents.empty()) return PELKO_OK;
    // The first extent to send can be longer than a block, so it is cut to one: 12288 bytes from
    // offset 8192 with blocks of 4096 become bytes 8192 to 12287.
    const image_extent first = {delta.send.extents.front().offset,
                                std::min(block_size, delta.send.extents.front().length)};
    // Finds the mapped range around that block as the first one ending past its offset, which
    // needs the extents in increasing order. For ranges 0 to 4095 and 8192 to 16383, offset 8192
    // skips the first and picks the second.
    auto extent = std::find_if(map.extents.begin(), map.extents.end(),
                               [&](const image_extent& e) { return e.offset + e.length > first.offset; });
    *where = "bytes " + std::to_string(first.offset) + " to " +
             std::to_string(first.offset + first.length - 1) + " of the mapped range " +
             std::to_string(extent->offset) + " to " + std::to_string(extent->offset + extent->length - 1);
    return PELKO_OK;
}

} // namespace

pelko_status verify_by_board_digest(board_link* link, const prepared_image& image, const chunk_gate& gate,
                                    const stream_progress& progress, std::string* detail) {
    const uint64_t length = image.size;
    // A digest of 0 bytes is reserved: an empty image has nothing to verify.
    if (length == 0) return PELKO_OK;
    digest_report report{};
    pelko_status status = run_board_digest(link, length, length, gate, progress, &report, detail);
    if (status != PELKO_OK) return status;
    std::string board_sha256 = digest_hex(report.sha256.data(), report.sha256.size());
    // Both digests are compared as hex text, so image.sha256 must be in the form digest_hex
    // writes.
    if (board_sha256 == image.sha256) return PELKO_OK;
    *detail = "the board's digest of bytes 0 to " + std::to_string(length - 1) +
              " differs from the image's (board " + board_sha256 + ", image " + image.sha256 + ")";
    return PELKO_ERROR_VERIFY;
}

// Verifies only the mapped ranges, so what the flash holds between them does not matter.
// PELKO_ERROR_STALL tells the caller that the board cannot do this, whether its features say so or
// it refuses the list.
pelko_status verify_named_ranges(board_link* link, const prepared_image& image, uint16_t features,
                                 const chunk_gate& gate, const stream_progress& progress,
                                 std::string* detail) {
    if (!(features & PELKO_FEATURE_NAMED_RANGES)) return PELKO_ERROR_STALL;
    const uint64_t total = mapped_bytes(image.map);
    pelko_status status = name_ranges(link, image.map, PELKO_RANGES_WHOLE, 0, gate, detail);
    digest_report report{};
    if (status == PELKO_OK) status = run_board_digest(link, 0, total, gate, progress, &report, detail);
    if (status != PELKO_OK) return status;
    std::string board_sha256 = digest_hex(report.sha256.data(), report.sha256.size());
    if (board_sha256 == image.ranges_sha256) return PELKO_OK;
    std::string where;
    // This sends a new range list and runs a second digest on the board, so it is done only after
    // a mismatch. If it fails, its status is returned in place of PELKO_ERROR_VERIFY.
    status = find_differing_block(link, image, gate, &where, detail);
    if (status != PELKO_OK) return status;
    *detail = "the board's digest of the " + std::to_string(image.map.extents.size()) + " mapped ranges (" +
              std::to_string(total) + " bytes) differs from the image's" +
              (where.empty() ? " (board " + board_sha256 + ", image " + image.ranges_sha256 + ")"
                             : ": the first block that differs is " + where);
    return PELKO_ERROR_VERIFY;
}
