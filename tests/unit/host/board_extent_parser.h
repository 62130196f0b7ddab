// The board's side of a sparse upload, played with the board's own parser of the extent stream
// (gadgetdfu/extent_stream.cpp, built into the tests that include this): what a host sends is
// judged by the code the board runs.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "extent_stream.h"
#include "image_map.h"

// Feeds `stream` to the board's parser in transfers of `piece` bytes and stores each write into
// *flash (which must hold the flash); every write goes to *writes. Returns the parser's verdict at
// the stream's end: 0 when it took the stream whole, else the errno of the rule it broke.
// A range list (`named`) writes nothing: its named ranges go to *writes.
inline int apply_extent_stream(const std::vector<uint8_t>& stream, size_t piece, std::vector<uint8_t>* flash,
                               std::vector<image_extent>* writes, bool named = false) {
    extent_stream parser;
    start_extent_stream(&parser, flash->size(), named);
    for (size_t at = 0; at < stream.size(); at += piece) {
        const uint8_t* input = stream.data() + at;
        size_t length = std::min(piece, stream.size() - at);
        for (;;) {
            extent_step step = next_extent_step(&parser, input, length);
            input += step.consumed;
            length -= step.consumed;
            if (step.kind == extent_step_kind::refused) return parser.error;
            if (step.kind == extent_step_kind::need_more) break;
            if (step.kind == extent_step_kind::write)
                std::copy(step.bytes, step.bytes + step.length, flash->begin() + std::ptrdiff_t(step.offset));
            if (step.kind == extent_step_kind::fill)
                for (uint64_t i = 0; i < step.length; ++i)
                    (*flash)[step.offset + i] = step.bytes[i % PELKO_FILL_PATTERN_BYTES];
            writes->push_back({step.offset, step.length});
        }
    }
    return finish_extent_stream(&parser);
}
