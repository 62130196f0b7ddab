// How an image read back from a board compares with the file it should hold: the first byte that
// differs, and whether the board's image ended before the file did. Fed chunk by chunk, in order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "host_status.h"

struct image_comparison {
    uint64_t expected_size;    // bytes in the file
    uint64_t compared;         // bytes of the board's image seen so far
    uint64_t first_difference; // offset of the first byte that differs; UINT64_MAX while none does
};

image_comparison start_comparison(uint64_t expected_size);
// The next length bytes: board's as read back, expected's from the file at the same offset.
void compare_chunk(image_comparison* comparison, const uint8_t* board, const uint8_t* expected,
                   size_t length);
// PELKO_OK when every byte matched; PELKO_ERROR_VERIFY naming the first differing byte; else
// PELKO_ERROR_SHORT_IMAGE when the board's image ended early. *detail says which.
pelko_status comparison_status(const image_comparison& comparison, std::string* detail);
