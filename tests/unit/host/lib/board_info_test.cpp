// What the board's replies mean: eMMC health registers and flash size.
#include <gtest/gtest.h>

#include "board_info.h"

// The three values arrive with nothing between them, so "0x" is the only mark of where the next
// one starts. Either case is taken and so is a final newline, but the count must be exactly three
// and no value may be empty: "0x0x020x01" is refused.
TEST(EmmcHealth, DecodesTheThreeRegistersInOutputOrder) {
    struct {
        const char* text;
        bool decoded;
        unsigned a, b, pre_eol;
    } cases[] = {
        {"0x010x020x01", true, 0x01, 0x02, 0x01},
        {"0x0a0x0b0x03", true, 0x0A, 0x0B, 0x03},
        {"0x0A0X0B0x03", true, 0x0A, 0x0B, 0x03},
        {"0x000x000x00", true, 0, 0, 0},
        {"0x010x010x02\n", true, 0x01, 0x01, 0x02},
        {"0x10x20x3", true, 1, 2, 3}, // unpadded values still split at each 0x
        {"", false, 0, 0, 0},         // the board's query gave nothing
        {"0x010x02", false, 0, 0, 0}, // a line missing
        {"0x010x020x010x01", false, 0, 0, 0},
        {"0x01 0x02 0x01", false, 0, 0, 0},
        {"0x0g0x020x01", false, 0, 0, 0},
        {"0x0x020x01", false, 0, 0, 0},
        {"Failed to run command", false, 0, 0, 0},
    };
    for (auto c : cases) {
        emmc_health health = decode_emmc_health(c.text);
        // The board's own text is kept whether or not it could be decoded.
        EXPECT_EQ(health.raw, c.text);
        ASSERT_EQ(health.decoded, c.decoded) << c.text;
        // The zeros in refused rows are fillers and are not compared.
        if (!c.decoded) continue;
        EXPECT_EQ(health.life_time_a, c.a) << c.text;
        EXPECT_EQ(health.life_time_b, c.b) << c.text;
        EXPECT_EQ(health.pre_eol, c.pre_eol) << c.text;
    }
}

// From 1 to 0x0A, value n means (n - 1) * 10 to n * 10 percent, so 5 gives 40-50%. Each row tries
// one value on both functions, and the pre-EOL states stop at 3.
TEST(EmmcHealth, LifeTimeBandsAndPreEolStatesFollowJedec) {
    struct {
        unsigned value;
        const char* band;
        const char* state;
    } cases[] = {
        {0x00, "not defined", "not defined"},
        {0x01, "0-10% used", "normal"},
        {0x02, "10-20% used", "warning (80% of reserved blocks consumed)"},
        {0x03, "20-30% used", "urgent (90% of reserved blocks consumed)"},
        {0x05, "40-50% used", "reserved value"},
        {0x0A, "90-100% used", "reserved value"},
        {0x0B, "exceeded its maximum estimated life time", "reserved value"},
        {0x0C, "reserved value", "reserved value"},
        {0xFF, "reserved value", "reserved value"},
    };
    for (auto c : cases) {
        EXPECT_EQ(life_time_band(c.value), c.band) << c.value;
        EXPECT_EQ(pre_eol_state(c.value), c.state) << c.value;
    }
    // Two digits, padded and in lower case.
    EXPECT_EQ(register_text(0x0B), "0x0b");
}

// UINT64_MAX is the largest size taken; one more must be refused and not wrap round to 0. `known`
// is what tells a size of "0" from a reply that is no size, as both leave `bytes` at 0.
TEST(FlashSize, DecimalBytesOrAnErrorCode) {
    struct {
        const char* text;
        bool known;
        uint64_t bytes;
    } cases[] = {
        {"7818182656", true, 7818182656},
        {"0", true, 0},
        {"18446744073709551615", true, UINT64_MAX},
        {"18446744073709551616", false, 0},
        {"-1", false, 0},
        {"-2", false, 0},
        {"", false, 0},
        {"12a", false, 0},
        {" 12", false, 0},
    };
    for (auto c : cases) {
        flash_size size = parse_flash_size(c.text);
        EXPECT_EQ(size.known, c.known) << c.text;
        EXPECT_EQ(size.bytes, c.bytes) << c.text;
        EXPECT_EQ(size.raw, c.text);
    }
}
