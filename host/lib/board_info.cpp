/*
 * Turns the text of a board's replies into values and into words for people. A reply that cannot
 * be read is marked as such in the result, with its raw text kept, instead of being reported as an
 * error. The register functions each take one decoded value and give its text.
 */
#include "board_info.h"

#include <charconv>
#include <cstdio>
#include <vector>

flash_size parse_flash_size(std::string_view text) {
    flash_size size{false, 0, std::string(text)};
    const char* end = text.data() + text.size();
    auto [next, error] = std::from_chars(text.data(), end, size.bytes);
    // The whole text must be one number that fits in 64 bits: "-1" fails because an unsigned parse
    // takes no minus sign, "512x" because next stops at the x.
    size.known = !text.empty() && error == std::errc() && next == end;
    // For "512x" from_chars has already stored 512, so bytes is put back to 0.
    if (!size.known) size.bytes = 0;
    return size;
}

namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool starts_hex_prefix(std::string_view text, size_t at) {
    return at + 1 < text.size() && text[at] == '0' && (text[at + 1] == 'x' || text[at + 1] == 'X');
}

// "0x010x02..." -> {1, 2, ...}: each value "0x" and one or two hex digits. False when the text is
// anything else.
bool split_register_values(std::string_view text, std::vector<unsigned>* values) {
    size_t at = 0;
    while (at < text.size()) {
        if (!starts_hex_prefix(text, at)) return false;
        at += 2;
        unsigned value = 0;
        size_t digits = 0;
        // A value also ends where the next "0x" starts, so that prefix's 0 is not taken as a
        // second digit: "0x00x01" gives 0 and 1.
        while (digits < 2 && at < text.size() && hex_digit(text[at]) >= 0 && !starts_hex_prefix(text, at)) {
            value = value * 16 + unsigned(hex_digit(text[at]));
            ++at;
            ++digits;
        }
        if (digits == 0) return false;
        values->push_back(value);
    }
    return true;
}

} // namespace

emmc_health decode_emmc_health(std::string_view text) {
    emmc_health health{std::string(text), false, 0, 0, 0};
    std::string_view values_text = text;
    while (!values_text.empty() && (values_text.back() == '\n' || values_text.back() == ' '))
        values_text.remove_suffix(1);
    std::vector<unsigned> values;
    // An empty reply splits without error into no values, so the count has to be checked too.
    if (split_register_values(values_text, &values) && values.size() == 3) {
        health.decoded = true;
        health.life_time_a = values[0];
        health.life_time_b = values[1];
        health.pre_eol = values[2];
    }
    return health;
}

std::string life_time_band(unsigned value) {
    if (value == 0x00) return "not defined";
    // Zero was answered above, so value - 1 cannot wrap: 0x01 gives "0-10% used", 0x0A "90-100%
    // used".
    if (value <= 0x0A) return std::to_string((value - 1) * 10) + "-" + std::to_string(value * 10) + "% used";
    if (value == 0x0B) return "exceeded its maximum estimated life time";
    return "reserved value";
}

std::string pre_eol_state(unsigned value) {
    switch (value) {
    case 0x00:
        return "not defined";
    case 0x01:
        return "normal";
    case 0x02:
        return "warning (80% of reserved blocks consumed)";
    case 0x03:
        return "urgent (90% of reserved blocks consumed)";
    default:
        return "reserved value";
    }
}

std::string register_text(unsigned value) {
    char text[8];
    snprintf(text, sizeof text, "0x%02x", value & 0xFF);
    return text;
}
