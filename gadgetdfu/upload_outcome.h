// What became of the latest upload, for ORLIX_GET_STATUS: a process-wide record under its own lock,
// which the upload path notes each step into (open, chunks received and stored, the close, a
// withdrawal, a failure). Notes about an upload other than the latest one are ignored. Owns the
// extent list of the latest sparse upload, which its digest covers.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <vector>

#include "extent_stream.h"
#include "pelko_protocol.h"

// ORLIX_WRITE_FIRMWARE or (`sparse`) ORLIX_WRITE_SPARSE: upload number `upload` (upload_slot.opened)
// replaces the record. `fd` is the result of the open, `open_errno` its errno when it failed.
void note_upload_opened(unsigned upload, int fd, int open_errno, bool sparse = false);
// `n`: the data bytes, and the length of fills, that the chunk writes.
void note_chunk_received(unsigned upload, int64_t n);
void note_chunk_stored(unsigned upload, int64_t n);
// The host's closing zero-length packet: the last chunks are being stored.
void note_upload_closing(unsigned upload);
// The image was let go of after the closing packet: stored, unless a failure came first.
void note_upload_released(unsigned upload);
// The daemon withdrew an upload that was still receiving (before the main thread learns of it).
void note_upload_withdrawn(unsigned upload);
// A write or flush failed; the first failure's errno stays.
void note_upload_failed(unsigned upload, int error);
// A sparse upload's stream broke a rule: withdrawn, `error` names the rule (unless it failed before).
void note_upload_refused(unsigned upload, int error);
// ORLIX_NAME_RANGES, just after its open: the latest upload is a range list for a digest in `form`
// (whole or blocks of `block_size` bytes).
void note_range_list(digest_form form, uint64_t block_size);
// A sparse upload's extents as written (or a range list's ranges), in their order, before
// note_upload_released.
void note_upload_extents(unsigned upload, std::vector<flash_extent> extents);
// The extents of the latest upload when it was a sparse upload or range list that was stored, with
// the form its digest takes (concatenated for a sparse upload) and the block size; false otherwise.
bool stored_upload_extents(std::vector<flash_extent>* extents, digest_form* form, uint64_t* block_size);

// The reply of ORLIX_GET_STATUS for PELKO_STATUS_UPLOAD, little-endian.
orlix_upload_outcome upload_outcome_record();
