/*
 * Keeps a running offset and the first mismatch across chunks, so chunks must come in order and
 * without gaps for the reported offset to be right.
 */
#include "image_compare.h"

#include <cstring>

image_comparison start_comparison(uint64_t expected_size) {
    return {expected_size, 0, UINT64_MAX};
}

void compare_chunk(image_comparison* comparison, const uint8_t* board, const uint8_t* expected,
                   size_t length) {
    // The inner loop needs no length check because memcmp has found a difference; byte 3 of a
    // chunk after 512 bytes gives offset 515.
    if (comparison->first_difference == UINT64_MAX && memcmp(board, expected, length) != 0)
        for (size_t i = 0; comparison->first_difference == UINT64_MAX; ++i)
            if (board[i] != expected[i]) comparison->first_difference = comparison->compared + i;
    comparison->compared += length;
}

// A difference is reported ahead of an early end.
pelko_status comparison_status(const image_comparison& comparison, std::string* detail) {
    if (comparison.first_difference != UINT64_MAX) {
        *detail = "first difference at byte " + std::to_string(comparison.first_difference);
        return PELKO_ERROR_VERIFY;
    }
    if (comparison.compared < comparison.expected_size) {
        *detail = "the board's image ends after " + std::to_string(comparison.compared) + " of " +
                  std::to_string(comparison.expected_size) + " bytes";
        return PELKO_ERROR_SHORT_IMAGE;
    }
    return PELKO_OK;
}
