// Sizes and durations as people read them.
#include <gtest/gtest.h>

#include "human_units.h"

// Values from 1 KiB up keep three digits whatever their size: 512000 / 1024 is 500 with no
// decimals, 7818182656 / 2^30 is 7.28.
TEST(HumanBytes, BinaryUnitsWithThreeSignificantDigits) {
    struct {
        uint64_t bytes;
        const char* text;
    } cases[] = {
        {0, "0 B"},
        {1023, "1023 B"},
        {1024, "1.00 KiB"},
        {1536, "1.50 KiB"},
        {512000, "500 KiB"},
        {1048576, "1.00 MiB"},
        {7818182656, "7.28 GiB"},
        {uint64_t{1} << 40, "1.00 TiB"},
        {UINT64_MAX, "16.0 EiB"},
    };
    for (auto c : cases)
        EXPECT_EQ(human_bytes(c.bytes), c.text) << c.bytes;
}

// Seconds are rounded before the split into minutes, so 59.6 gives 1:00, not 0:60; negative and
// huge values give dashes.
TEST(HumanUnits, Durations) {
    struct {
        double seconds;
        const char* text;
    } cases[] = {{0, "0:00"},       {59.4, "0:59"}, {59.6, "1:00"}, {65, "1:05"},
                 {3723, "1:02:03"}, {-1, "--:--"},  {1e9, "--:--"}};
    for (auto c : cases)
        EXPECT_EQ(format_duration(c.seconds), c.text) << c.seconds;
}
