// How a write puts a prepared image on one board: only its extents (a sparse upload) where the image
// has a map and the board takes sparse uploads, of them only the blocks the board does not already hold
// where it hashes named ranges, else every byte, the fallback said in a note; then what the board says
// it stored. Owns that choice; the streams are image_transfer's, the comparison block_delta's.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "board_verification.h"
#include "image_transfer.h"

struct image_upload {
    bool sparse;      // the extents alone went, as a sparse upload
    uint64_t bytes;   // the bytes the upload carries: the mapped bytes when sparse, else the image size
    std::string note; // why an image with a map was written whole; empty otherwise
    uint64_t mapped = bytes; // the mapped bytes when sparse, else the image size
    // Sparse only: the board's block digests chose the blocks that went (`bytes` of `mapped`), the sent
    // map and its digest as a board hashes it named (range_digest.h); the other blocks it holds already.
    bool delta = false;
    image_map sent = {};
    std::string sent_sha256 = {};
    uint64_t blocks_skipped = 0;
};

// What a write of `image` carries to a board that answered `board`, before any byte is sent:
// sparse when the image has a map, the board offers the second generation and the image is not to
// be read back (a read-back covers every byte, so every byte is written). A delta where it is sparse,
// `delta` asked for and the board hashes named ranges.
image_upload plan_image_upload(const prepared_image& image, const board_records& board, bool readback,
                               bool delta = false);

// Uploads as *plan says; a board that stalls ORLIX_WRITE_SPARSE gets the whole image and *plan is
// changed to say so. A delta first compares the board's block digests of the mapped ranges with the
// image's and sends only the blocks that differ (none: no upload at all); a board that cannot give
// them, or gives a list of another shape, gets every mapped block, with a note. progress counts the bytes of
// plan->bytes the board took (reset when the plan changes). A board that offers its records is then asked
// what it stored (check_upload_outcome).
pelko_status upload_prepared_image(board_link* link, const prepared_image& image, const board_records& board,
                                   const chunk_gate& gate, const std::function<void(uint64_t done)>& progress,
                                   image_upload* plan, std::string* detail);
