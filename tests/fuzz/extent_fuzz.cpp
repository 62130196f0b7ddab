// Fuzz target: the extent stream parser of sparse uploads and range lists. The input's first byte sets
// the transfer size the stream is cut into (0: one transfer), its second the flash size (2 to the power
// of its low 7 bits modulo 48) and with its high bit a range list, the rest is the stream. Beyond what
// the sanitizers catch it checks what the upload relies on: every input byte is consumed exactly once
// and a write is the end of what its step consumed (a header may come before it); writes, fills and
// named ranges lie inside the flash, in increasing order, never overlapping; a range list names and a
// sparse upload writes and fills; a refused stream yields nothing more; finishing names a known error,
// and 0 only after the end header. A breach aborts with its reason.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "extent_stream.h"

namespace {

[[noreturn]] void breach(const char* reason) {
    fprintf(stderr, "extent_fuzz: %s\n", reason);
    abort();
}

void check(bool holds, const char* reason) {
    if (!holds) breach(reason);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const size_t piece = data[0] == 0 ? size : data[0];
    const uint64_t flash_size = uint64_t{1} << ((data[1] & 0x7F) % 48);
    const bool named = data[1] & 0x80;
    data += 2;
    size -= 2;

    extent_stream stream;
    start_extent_stream(&stream, flash_size, named);
    uint64_t next_free = 0, written = 0;
    bool refused = false;
    for (size_t from = 0; from < size; from += piece) {
        const size_t end = size - from < piece ? size : from + piece;
        size_t at = from;
        for (;;) {
            extent_step step = next_extent_step(&stream, data + at, end - at);
            check(step.consumed <= end - at, "a step consumed more than the transfer holds");
            const bool yields = step.kind == extent_step_kind::write || step.kind == extent_step_kind::fill ||
                                step.kind == extent_step_kind::name;
            if (yields) {
                check(!refused, "a step after the stream was refused");
                check((step.kind == extent_step_kind::name) == named,
                      "a kind of step the stream cannot carry");
                check(step.kind != extent_step_kind::write ||
                          (step.length > 0 && step.length <= step.consumed && step.bytes >= data + at &&
                           step.bytes + step.length == data + at + step.consumed),
                      "a write that is not the end of what its step consumed");
                check(step.length > 0, "an empty fill or named range");
                check(step.offset >= next_free, "a step before the end of the one before");
                check(step.offset <= flash_size && step.length <= flash_size - step.offset,
                      "a step past the flash");
                next_free = step.offset + step.length;
                if (!named) written += step.length;
            }
            at += step.consumed;
            if (step.kind == extent_step_kind::refused) refused = true;
            if (!yields) break;
        }
        check(refused || at == end, "the input was not used up");
    }
    check(written == stream.data_bytes, "the data byte count differs from the writes and fills");
    const extent_phase before = stream.phase;
    const int error = finish_extent_stream(&stream);
    switch (error) {
    case 0:
        check(before == extent_phase::ended, "a stream without its end header was taken");
        break;
    case EBADMSG:
    case EFBIG:
    case ENOSPC:
    case ERANGE:
    case E2BIG:
    case ENODATA:
        check(stream.reason[0] != '\0', "a refusal without its log line");
        break;
    default:
        breach("an error the protocol does not name");
    }
    return 0;
}
