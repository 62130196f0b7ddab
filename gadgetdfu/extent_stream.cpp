/*
 * Runs a state machine over the stream: a header leads to data, to a fill pattern or, in a range
 * list, straight to the next header, until the end header or a refusal stops it. The caller starts
 * the stream, calls next_extent_step again with the input moved on by `consumed`, and calls
 * finish_extent_stream once the input has ended. Position, counts and half-gathered headers stay
 * in the extent_stream between calls, so a transfer may break off at any byte.
 */
#include "extent_stream.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "little_endian.h"

void start_extent_stream(extent_stream* stream, uint64_t flash_size, bool named) {
    *stream = {};
    stream->flash_size = flash_size;
    stream->named = named;
    stream->phase = extent_phase::header;
}

// Makes the refusal permanent: the phase set here has later steps refused as well, and
// finish_extent_stream returns the error kept here. A reason too long for its buffer is cut short,
// still terminated.
__attribute__((format(printf, 3, 4))) static extent_step refuse(extent_stream* stream, int error,
                                                                const char* format, ...) {
    stream->phase = extent_phase::refused;
    stream->error = error;
    int prefix = snprintf(stream->reason, sizeof stream->reason, "Sparse upload refused: ");
    va_list arguments;
    va_start(arguments, format);
    vsnprintf(stream->reason + prefix, sizeof stream->reason - prefix, format, arguments);
    va_end(arguments);
    return {extent_step_kind::refused, 0, 0, nullptr, 0};
}

// Checks the header just completed against the rules and the extents before it.
static extent_step take_header(extent_stream* stream, size_t consumed) {
    orlix_extent_header header;
    // Copied out because the gathered bytes have no alignment guarantee for the header's wider
    // fields.
    memcpy(&header, stream->header, sizeof header);
    const uint32_t magic = from_little_endian(header.magic), flags = from_little_endian(header.flags);
    const uint64_t offset = from_little_endian(header.offset), length = from_little_endian(header.length);
    const uint32_t number = stream->extents + 1;
    // Cleared before any check, since a fill's pattern is gathered with the same counter and must
    // start at 0.
    stream->header_fill = 0;
    // A length of 0 passes here for a range list whatever its flags; the check below then insists
    // that an end header has none.
    const bool kind_known =
        stream->named ? flags == PELKO_EXTENT_NAMED || length == 0 : flags == 0 || flags == PELKO_EXTENT_FILL;
    if (magic != PELKO_EXTENT_MAGIC || !kind_known || (length == 0 && flags != 0))
        return refuse(stream, EBADMSG,
                      "header %" PRIu32 " has magic 0x%08" PRIx32 " and flags 0x%" PRIx32
                      ": the stream is out of step with its headers",
                      number, magic, flags);
    if (length == 0) {
        if (offset != 0) return refuse(stream, EBADMSG, "the end header has offset %" PRIu64, offset);
        stream->phase = extent_phase::ended;
        return {extent_step_kind::need_more, consumed, 0, nullptr, 0};
    }
    // Comes after the end header is dealt with, so a stream of exactly the maximum number of
    // extents can still end.
    if (stream->extents == PELKO_EXTENT_COUNT_MAX)
        return refuse(stream, E2BIG, "more than %" PRIu32 " extents", PELKO_EXTENT_COUNT_MAX);
    if (length > PELKO_EXTENT_LENGTH_MAX)
        return refuse(stream, EFBIG, "extent %" PRIu32 " at %" PRIu64 " is %" PRIu64 " bytes long", number,
                      offset, length);
    // Extents may touch but not overlap or go back: after one at 4096 of 512 bytes, the next may
    // start at 4608 but not at 4607.
    if (offset < stream->previous_end)
        return refuse(stream, ERANGE,
                      "extent %" PRIu32 " at %" PRIu64 " starts before the end of the one before, %" PRIu64,
                      number, offset, stream->previous_end);
    // Compares by subtraction because offset + length could wrap around. With a flash of 1000
    // bytes, an extent at 900 of 200 is refused, as 200 > 100. Past this check the sum for
    // previous_end cannot overflow.
    if (offset > stream->flash_size || length > stream->flash_size - offset)
        return refuse(stream, ENOSPC,
                      "extent %" PRIu32 " at %" PRIu64 " of %" PRIu64
                      " bytes ends past the flash size %" PRIu64,
                      number, offset, length, stream->flash_size);
    stream->extents = number;
    stream->offset = offset;
    stream->remaining = length;
    stream->previous_end = offset + length;
    // The phase stays at header, as a named range has no bytes of its own in the stream.
    if (stream->named) return {extent_step_kind::name, consumed, offset, nullptr, length};
    stream->phase = flags == PELKO_EXTENT_FILL ? extent_phase::pattern : extent_phase::data;
    return {extent_step_kind::need_more, consumed, 0, nullptr, 0};
}

// Gathers a fill's pattern, then yields the fill.
static extent_step take_pattern(extent_stream* stream, const uint8_t* input, size_t length) {
    const size_t take = std::min(length, sizeof stream->pattern - stream->header_fill);
    memcpy(stream->pattern + stream->header_fill, input, take);
    stream->header_fill += take;
    if (stream->header_fill < sizeof stream->pattern)
        return {extent_step_kind::need_more, take, 0, nullptr, 0};
    stream->header_fill = 0;
    stream->phase = extent_phase::header;
    // A fill counts with the full length it covers, not with the few pattern bytes that arrived.
    stream->data_bytes += stream->remaining;
    // The step points into the stream's own pattern buffer, which the next fill's pattern
    // overwrites.
    return {extent_step_kind::fill, take, stream->offset, stream->pattern, stream->remaining};
}

extent_step next_extent_step(extent_stream* stream, const uint8_t* input, size_t length) {
    switch (stream->phase) {
    case extent_phase::refused:
        return {extent_step_kind::refused, 0, 0, nullptr, 0};
    case extent_phase::ended:
        if (length == 0) return {extent_step_kind::need_more, 0, 0, nullptr, 0};
        return refuse(stream, EBADMSG, "%zu bytes after the end header", length);
    case extent_phase::pattern:
        return take_pattern(stream, input, length);
    case extent_phase::data: {
        if (length == 0) return {extent_step_kind::need_more, 0, 0, nullptr, 0};
        // The minimum is taken in 64 bits, and the cast loses nothing because the result is at
        // most `length`. With 100 bytes remaining and 512 given, the step takes 100 and leaves 412
        // for the next header.
        const size_t take = static_cast<size_t>(std::min<uint64_t>(stream->remaining, length));
        // Built before the offset moves on, so that it carries the place of its first byte.
        extent_step step = {extent_step_kind::write, take, stream->offset, input, take};
        stream->offset += take;
        stream->remaining -= take;
        stream->data_bytes += take;
        if (stream->remaining == 0) stream->phase = extent_phase::header;
        return step;
    }
    case extent_phase::header:
        break;
    }
    const size_t take = std::min(length, sizeof stream->header - stream->header_fill);
    memcpy(stream->header + stream->header_fill, input, take);
    stream->header_fill += take;
    if (stream->header_fill < sizeof stream->header)
        return {extent_step_kind::need_more, take, 0, nullptr, 0};
    extent_step step = take_header(stream, take);
    // A header that completes before the input ends: carry on with the input after it.
    if (step.kind == extent_step_kind::need_more && take < length) {
        // Goes one level deep at most: the phase is now data, pattern or ended, and each of those
        // returns without parsing another header.
        extent_step after = next_extent_step(stream, input + take, length - take);
        // The caller knows only its own input pointer, so the header bytes used here must count as
        // consumed too.
        after.consumed += take;
        return after;
    }
    return step;
}

int finish_extent_stream(extent_stream* stream) {
    switch (stream->phase) {
    case extent_phase::ended:
        return 0;
    // Keeps the first error and its reason instead of replacing them with ENODATA.
    case extent_phase::refused:
        return stream->error;
    case extent_phase::data:
        refuse(stream, ENODATA, "the stream ended %" PRIu64 " bytes short of the end of extent %" PRIu32,
               stream->remaining, stream->extents);
        return ENODATA;
    case extent_phase::pattern:
        refuse(stream, ENODATA, "the stream ended inside the pattern of extent %" PRIu32, stream->extents);
        return ENODATA;
    // Even when each extent has arrived whole, a missing end header is an error; otherwise a
    // stream cut off between two extents would pass for a complete one.
    case extent_phase::header:
        if (stream->header_fill > 0)
            refuse(stream, ENODATA, "the stream ended inside header %" PRIu32, stream->extents + 1);
        else
            refuse(stream, ENODATA, "the stream ended before the end header");
        return ENODATA;
    }
    return ENODATA;
}
