// The read-back comparison: the first differing byte wins over a short image, and both are named.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "image_compare.h"

// The expected positions count from the start of the file, not of the chunk: in "0123", "45X7" the
// X is at index 2 of the second chunk, so byte 4 + 2 = 6. The X at byte 15 that follows must not
// replace it.
TEST(ImageComparison, FirstDifferenceAndShortImage) {
    const std::string file = "0123456789abcdef";
    struct {
        const char* name;
        std::vector<std::string> chunks; // the board's bytes, as they arrive
        pelko_status status;
        const char* detail;
    } cases[] = {
        {"identical in one chunk", {"0123456789abcdef"}, PELKO_OK, ""},
        {"identical in three chunks", {"0123", "456789a", "bcdef"}, PELKO_OK, ""},
        {"first byte", {"X123456789abcdef"}, PELKO_ERROR_VERIFY, "first difference at byte 0"},
        {"in a later chunk", {"0123", "45X7", "89abcdeX"}, PELKO_ERROR_VERIFY, "first difference at byte 6"},
        {"last byte", {"0123456789abcdeX"}, PELKO_ERROR_VERIFY, "first difference at byte 15"},
        {"short", {"0123", "4567"}, PELKO_ERROR_SHORT_IMAGE, "the board's image ends after 8 of 16 bytes"},
        {"nothing came", {}, PELKO_ERROR_SHORT_IMAGE, "the board's image ends after 0 of 16 bytes"},
        {"different and short", {"01X3"}, PELKO_ERROR_VERIFY, "first difference at byte 2"},
    };
    for (auto& c : cases) {
        image_comparison comparison = start_comparison(file.size());
        // The count of bytes compared so far is also the offset of the next chunk in the file, so
        // chunks must come in order. No case holds more than 16 bytes in all, which keeps the file
        // pointer inside the string.
        for (const std::string& chunk : c.chunks)
            compare_chunk(&comparison, reinterpret_cast<const uint8_t*>(chunk.data()),
                          reinterpret_cast<const uint8_t*>(file.data()) + comparison.compared, chunk.size());
        std::string detail;
        EXPECT_EQ(comparison_status(comparison, &detail), c.status) << c.name;
        EXPECT_EQ(detail, c.detail) << c.name;
    }
}
