// The extent stream of a sparse upload (ORLIX_WRITE_SPARSE) or of a range list (ORLIX_NAME_RANGES),
// parsed as its bytes arrive in transfers of any size: it yields the writes, fills or named ranges the
// stream asks for and refuses the first header that breaks the protocol's rules. An extent_stream owns only
// the header bytes gathered so far; a write's bytes point into the caller's transfer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pelko_protocol.h"

// A range of the flash that a sparse upload wrote, or that a range list named.
struct flash_extent {
    uint64_t offset;
    uint64_t length;
};

// What a digest hashes: its ranges' bytes, concatenated (the image's first bytes, or the extents of a
// sparse upload), or named ranges bound to their place, whole or block by block.
enum class digest_form : uint8_t { concatenated, whole, blocks };

enum class extent_phase : uint8_t { header, data, pattern, ended, refused };

struct extent_stream {
    uint64_t flash_size;
    bool named; // a range list: its extents are named ranges, no data
    extent_phase phase;
    uint8_t header[sizeof(orlix_extent_header)];
    size_t header_fill; // header or pattern bytes gathered
    uint8_t pattern[PELKO_FILL_PATTERN_BYTES];
    uint64_t offset;       // data: where the next data byte goes; pattern: the fill's offset
    uint64_t remaining;    // data: bytes of the current extent still to come; pattern: the fill's length
    uint64_t previous_end; // the end of the latest extent; no extent may start before it
    uint32_t extents;      // headers of extents taken (the end header not counted)
    uint64_t data_bytes;   // data and fill bytes yielded as writes and fills
    int error;             // refused: the errno that names the rule (pelko_protocol.h)
    char reason[192];      // refused: the log line, without its newline
};

enum class extent_step_kind : uint8_t {
    write,     // store `length` bytes from `bytes` at `offset`, then ask for the next step
    fill,      // write the PELKO_FILL_PATTERN_BYTES of `bytes` (the stream's) over `length` at `offset`
    name,      // a range list names `length` bytes at `offset`
    need_more, // the input is used up: feed the next transfer
    refused,   // the stream broke a rule: error and reason say which; no later step writes
};

struct extent_step {
    extent_step_kind kind;
    size_t consumed; // input bytes this step used; the next step starts after them
    uint64_t offset;
    const uint8_t* bytes;
    uint64_t length;
};

// `named`: the stream of a range list, whose extents must all be named ranges; otherwise a sparse
// upload's, of data and fill extents.
void start_extent_stream(extent_stream* stream, uint64_t flash_size, bool named = false);
// The next step for `input`, which holds `length` stream bytes not consumed yet.
extent_step next_extent_step(extent_stream* stream, const uint8_t* input, size_t length);
// At the stream's end (its closing zero-length packet): 0 when the end header came and nothing after
// it; else the stream is refused (ENODATA, or the error it was refused with before).
int finish_extent_stream(extent_stream* stream);
