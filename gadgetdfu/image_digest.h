// The board's digest of the firmware image as stored, for ORLIX_START_DIGEST and ORLIX_GET_STATUS:
// one digest at a time, worked out by a thread of its own that reads the image past the page cache
// while the control endpoint keeps answering. Owns the digest record (under its own lock).
#pragma once

#include <cstdint>
#include <vector>

#include "extent_stream.h"
#include "pelko_protocol.h"

// Main thread: starts the SHA-256 of the image's bytes of `ranges` in `form` (pelko_protocol.h:
// concatenated, or named ranges whole or in blocks of `block_size` bytes); gives the record as it
// stands at the start in `*started`: working, or failed when the thread cannot be made or the blocks
// are too many (E2BIG). False, with nothing changed, while a digest is working.
bool start_digest(digest_form form, uint64_t block_size, std::vector<flash_extent> ranges,
                  orlix_digest_status* started);

// The reply of ORLIX_GET_STATUS for PELKO_STATUS_DIGEST (and of ORLIX_START_DIGEST, with its own
// operation byte), little-endian.
orlix_digest_status digest_record();

// The reply of ORLIX_GET_STATUS for PELKO_STATUS_BLOCKS from block `first` on; false while the latest
// digest is not done in the block form, or has no block `first`.
bool block_digests_record(uint32_t first, orlix_block_digests* page);
