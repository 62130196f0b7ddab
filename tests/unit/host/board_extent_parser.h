// The board's parser of the sparse upload's extent stream (gadgetdfu/extent_stream.cpp), compiled
// into a host test in a namespace of its own so that its names never meet the host library's, and
// the board's side of a sparse upload played with it: what a host sends is judged by the code the
// board runs.
#pragma once

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <endian.h>
#include <vector>

#include "image_map.h"
#include "pelko_protocol.h"

namespace board {
#include "extent_stream.cpp"
}

// Feeds `stream` to the board's parser in transfers of `piece` bytes and stores each write into
// *flash (which must hold the flash); every write goes to *writes. Returns the parser's verdict at
// the stream's end: 0 when it took the stream whole, else the errno of the rule it broke.
inline int apply_extent_stream(const std::vector<uint8_t>& stream, size_t piece, std::vector<uint8_t>* flash,
                               std::vector<image_extent>* writes) {
    board::extent_stream parser;
    board::start_extent_stream(&parser, flash->size());
    for (size_t at = 0; at < stream.size(); at += piece) {
        const uint8_t* input = stream.data() + at;
        size_t length = std::min(piece, stream.size() - at);
        for (;;) {
            board::extent_step step = board::next_extent_step(&parser, input, length);
            input += step.consumed;
            length -= step.consumed;
            if (step.kind == board::extent_step_kind::refused) return parser.error;
            if (step.kind == board::extent_step_kind::need_more) break;
            std::copy(step.bytes, step.bytes + step.length, flash->begin() + std::ptrdiff_t(step.offset));
            writes->push_back({step.offset, step.length});
        }
    }
    return board::finish_extent_stream(&parser);
}
