// How pelkodfu checks that an image is on a board: by the board's own SHA-256 of its stored image
// where the board offers the protocol's second generation, else by reading the image back; and what
// the board says became of an upload. Owns that choice, the polling of the board's records and the
// time limits of that polling.
#pragma once

#include <cstdint>
#include <string>

#include "block_delta.h"
#include "image_transfer.h"

enum class verification_method { none, board_digest, readback };

// "board_digest", "readback"; "" for none.
const char* verification_method_name(verification_method method);

// What one question to the board told: whether it offers its records, and its latest upload then.
struct board_records {
    bool offered;
    uint32_t last_upload;
    uint16_t features = 0; // PELKO_FEATURE_* bits of the board's upload record
};

// Asks the board once (ORLIX_GET_STATUS): a board that stalls it offers nothing.
pelko_status probe_board_records(board_link* link, board_records* records, std::string* detail);

// The way to verify: none when not asked to, the read-back when forced or the board offers no digest.
verification_method choose_verification(const board_records& records, bool verify, bool force_readback);

// After an upload of image_size bytes closed on a board that offers its records: waits while the
// board still stores the last chunks (as long as its bytes stored keep moving within the link's bulk
// time limit), then checks the record is this upload's and that every byte was stored.
// PELKO_ERROR_SHORT_IMAGE names what the board could not do (its errno, or the bytes it stored).
pelko_status check_upload_outcome(board_link* link, const board_records& before, uint64_t image_size,
                                  const chunk_gate& gate, std::string* detail);

// The bytes of an upload between two questions about its outcome while it runs: each is one short
// control request, about ten a second at the link's 40 MB/s.
inline constexpr uint64_t UPLOAD_WATCH_BYTES = 4 * 1024 * 1024;

// An upload on a board that offers its records, watched while it runs.
struct upload_watch {
    board_link* link;
    board_records before;
    uint64_t image_size;
    uint64_t next_check = UPLOAD_WATCH_BYTES;
};

// Asked at each chunk of the upload with the bytes the link confirmed so far: once each
// UPLOAD_WATCH_BYTES, asks the board how the upload stands, and stops it with
// PELKO_ERROR_SHORT_IMAGE (naming the board's errno) once the board has failed or withdrawn it.
pelko_status watch_upload(upload_watch* watch, uint64_t confirmed, std::string* detail);

// The slowest storage read a board's digest is given time for: an image of N bytes may take the
// link's bulk time limit plus N at this rate before the digest counts as stalled.
inline constexpr uint64_t BOARD_DIGEST_MIN_RATE = 1024 * 1024; // bytes per second

// Has the board hash the first image.size bytes of its stored image and compares the result with the
// image's SHA-256, polling the board's progress. PELKO_ERROR_VERIFY names the range that differs;
// PELKO_ERROR_SHORT_IMAGE a board whose image is shorter or could not be read (its errno).
pelko_status verify_by_board_digest(board_link* link, const prepared_image& image, const chunk_gate& gate,
                                    const stream_progress& progress, std::string* detail);

// The board's block digests of `map` cut into blocks of block_size (a whole number of PELKO_BLOCK_UNIT):
// names the ranges in the block form, waits for the board's digest of them (read where they lie) and
// reads every page. PELKO_ERROR_STALL from a board that takes no range list; PELKO_ERROR_BAD_REPLY for
// pages that do not belong together (the list's own shape is compare_block_digests' to judge).
pelko_status read_board_block_list(board_link* link, const image_map& map, uint64_t block_size,
                                   const chunk_gate& gate, const stream_progress& progress,
                                   board_block_list* list, std::string* detail);

// For an image with a map (after its sparse upload, or to verify it): names the map's extents to the
// board (ORLIX_NAME_RANGES), has the board hash them from where they must lie, and compares with
// image.ranges_sha256. Where they differ, the board's block digests of the same ranges name the first
// block that differs (PELKO_ERROR_VERIFY). PELKO_ERROR_STALL, with nothing asked of the board's
// storage: a board without named ranges (`features` lacks the bit, or it stalls the list); verify by
// reading the mapped ranges back then.
pelko_status verify_named_ranges(board_link* link, const prepared_image& image, uint16_t features,
                                 const chunk_gate& gate, const stream_progress& progress,
                                 std::string* detail);
