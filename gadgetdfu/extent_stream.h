// The extent stream of a sparse upload (ORLIX_WRITE_SPARSE), parsed as its bytes arrive in transfers
// of any size: it yields the writes the stream asks for and refuses the first header that breaks the
// protocol's rules. An extent_stream owns only the header bytes gathered so far; a write's bytes
// point into the caller's transfer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pelko_protocol.h"

// A range of the flash that a sparse upload wrote.
struct flash_extent {
    uint64_t offset;
    uint64_t length;
};

enum class extent_phase : uint8_t { header, data, ended, refused };

struct extent_stream {
    uint64_t flash_size;
    extent_phase phase;
    uint8_t header[sizeof(orlix_extent_header)];
    size_t header_fill;
    uint64_t offset;       // data: where the next data byte goes
    uint64_t remaining;    // data: bytes of the current extent still to come
    uint64_t previous_end; // the end of the latest extent; no extent may start before it
    uint32_t extents;      // headers of extents taken (the end header not counted)
    uint64_t data_bytes;   // data bytes yielded as writes
    int error;             // refused: the errno that names the rule (pelko_protocol.h)
    char reason[192];      // refused: the log line, without its newline
};

enum class extent_step_kind : uint8_t {
    write,     // store `length` bytes from `bytes` at `offset`, then ask for the next step
    need_more, // the input is used up: feed the next transfer
    refused,   // the stream broke a rule: error and reason say which; no later step writes
};

struct extent_step {
    extent_step_kind kind;
    size_t consumed; // input bytes this step used; the next step starts after them
    uint64_t offset;
    const uint8_t* bytes;
    size_t length;
};

void start_extent_stream(extent_stream* stream, uint64_t flash_size);
// The next step for `input`, which holds `length` stream bytes not consumed yet.
extent_step next_extent_step(extent_stream* stream, const uint8_t* input, size_t length);
// At the stream's end (its closing zero-length packet): 0 when the end header came and nothing after
// it; else the stream is refused (ENODATA, or the error it was refused with before).
int finish_extent_stream(extent_stream* stream);
