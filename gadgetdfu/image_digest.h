// The board's digest of the firmware image as stored, for ORLIX_START_DIGEST and ORLIX_GET_STATUS:
// one digest at a time, worked out by a thread of its own that reads the image past the page cache
// while the control endpoint keeps answering. Owns the digest record (under its own lock).
#pragma once

#include <cstdint>
#include <vector>

#include "extent_stream.h"
#include "pelko_protocol.h"

// Main thread: starts the SHA-256 of the image's first `length` (> 0) bytes, or with `length` 0 of the
// `extents` of a sparse upload, read in their order and concatenated; gives the record as it stands at
// the start in `*started`: working, or failed when the thread cannot be made. False, with nothing
// changed, while a digest is working.
bool start_digest(uint64_t length, std::vector<flash_extent> extents, orlix_digest_status* started);

// The reply of ORLIX_GET_STATUS for PELKO_STATUS_DIGEST (and of ORLIX_START_DIGEST, with its own
// operation byte), little-endian.
orlix_digest_status digest_record();
