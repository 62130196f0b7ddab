/*
 * Parses --require arguments into a board_requirements record and judges a board's facts against
 * it. add_board_requirement takes one argument at a time and adds to the same record, leaving it
 * unchanged when it rejects one. The needs_ functions tell which facts the finished record calls
 * for, and unmet_requirement returns the first mismatch as a sentence. An optional that was not
 * set puts no demand on the board.
 */
#include "board_requirements.h"

#include <charconv>
#include <cstdio>

namespace {

// Stores the reason and hands back the status, so a rejection is a single return statement.
pelko_status usage(std::string* detail, const std::string& reason) {
    *detail = reason;
    return PELKO_ERROR_USAGE;
}

// EXT_CSD DEVICE_LIFE_TIME_EST_TYP_A/B: 0x01 (0-10% used) to 0x0B (exceeded).
constexpr unsigned EMMC_LIFE_MAX = 0x0B;

} // namespace

bool parse_unsigned(const std::string& text, uint64_t* value) {
    // The prefix counts only with something behind it: "0x" alone is read as decimal, stops at the
    // x and is refused.
    bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const char* begin = text.data() + (hex ? 2 : 0);
    const char* end = text.data() + text.size();
    auto [next, error] = std::from_chars(begin, end, *value, hex ? 16 : 10);
    // from_chars stops at the first character that is no digit, so next must have reached the end:
    // "12k" is refused. *value may hold the 12 by then, so callers must look at the result first.
    return begin != end && error == std::errc() && next == end;
}

std::string product_id_text(uint16_t product_id) {
    char text[8];
    snprintf(text, sizeof text, "0x%04x", product_id);
    return text;
}

pelko_status add_board_requirement(const std::string& text, board_requirements* requirements,
                                   std::string* detail) {
    // Splits at the first equals sign, so a version may contain more of them: version=a=b requires
    // "a=b".
    size_t equals = text.find('=');
    std::string key = text.substr(0, equals);
    // Without the npos case, npos + 1 would wrap to 0 and the whole text would pass as the value.
    std::string value = equals == std::string::npos ? "" : text.substr(equals + 1);
    if (equals == std::string::npos || value.empty())
        return usage(detail, "--require takes KEY=VALUE: product=0x2712, min-flash=BYTES, version=TEXT or "
                             "max-emmc-life=N");
    uint64_t number = 0;
    // Tried for each key, though only the numeric ones care: version=v1.4 fails here and is still
    // accepted as text.
    bool is_number = parse_unsigned(value, &number);
    // Has to run before the assignment, so that a repeated key is reported and the first value
    // stays in place.
    auto once = [&](bool given) {
        return given ? usage(detail, "--require " + key + " is given twice") : PELKO_OK;
    };
    if (key == "product") {
        // The upper bound makes the cast to uint16_t below lossless: 0x12712 is refused instead of
        // turning into 0x2712.
        if (!is_number || number == 0 || number > 0xFFFF)
            return usage(detail, "--require product takes a USB product id, e.g. 0x2712");
        if (once(requirements->product.has_value()) != PELKO_OK) return PELKO_ERROR_USAGE;
        requirements->product = uint16_t(number);
    } else if (key == "min-flash") {
        if (!is_number || number == 0) return usage(detail, "--require min-flash takes a number of bytes");
        if (once(requirements->min_flash.has_value()) != PELKO_OK) return PELKO_ERROR_USAGE;
        requirements->min_flash = number;
    } else if (key == "version") {
        if (once(requirements->version.has_value()) != PELKO_OK) return PELKO_ERROR_USAGE;
        requirements->version = value;
    } else if (key == "max-emmc-life") {
        if (!is_number || number == 0 || number > EMMC_LIFE_MAX)
            return usage(detail, "--require max-emmc-life takes a life time estimate from 1 (0-10% used) to "
                                 "11 (0x0b, exceeded)");
        if (once(requirements->max_emmc_life.has_value()) != PELKO_OK) return PELKO_ERROR_USAGE;
        requirements->max_emmc_life = unsigned(number);
    } else {
        return usage(detail, "--require knows product, min-flash, version and max-emmc-life, not " + key);
    }
    return PELKO_OK;
}

bool needs_version(const board_requirements& requirements) {
    return requirements.version.has_value();
}
bool needs_flash_size(const board_requirements& requirements) {
    return requirements.min_flash.has_value();
}
bool needs_emmc_health(const board_requirements& requirements, bool refuse_urgent_pre_eol) {
    // The pre-EOL check reads the same health record, so it needs the query even when no life time
    // limit was given.
    return requirements.max_emmc_life.has_value() || refuse_urgent_pre_eol;
}

std::string unmet_requirement(const board_requirements& requirements, const board_facts& facts,
                              bool refuse_urgent_pre_eol) {
    // The checks run in a fixed order (product, flash, version, health) and stop at the first
    // failure, so a board with several faults is told of one.
    if (requirements.product && facts.product_id != *requirements.product)
        return "the board's product is " + product_id_text(facts.product_id) + ", not the required " +
               product_id_text(*requirements.product);
    if (requirements.min_flash) {
        if (!facts.flash.known)
            return "the board reports no flash size (\"" + facts.flash.raw + "\"), and at least " +
                   std::to_string(*requirements.min_flash) + " bytes are required";
        // A flash of exactly the required size passes.
        if (facts.flash.bytes < *requirements.min_flash)
            return "the board's flash holds " + std::to_string(facts.flash.bytes) + " bytes, less than the " +
                   std::to_string(*requirements.min_flash) + " required";
    }
    if (requirements.version && facts.version != *requirements.version)
        return "the board's version is \"" + facts.version + "\", not the required \"" +
               *requirements.version + "\"";
    const emmc_health& health = facts.health;
    if (requirements.max_emmc_life) {
        if (!health.decoded)
            return "the board's eMMC health cannot be read (\"" + health.raw +
                   "\"), and its wear is limited to " + register_text(*requirements.max_emmc_life);
        // Checks estimate A before B, and a value equal to the limit passes. With a limit of 5, A
        // at 3 and B at 6, the message names B.
        for (auto [name, value] : {std::pair{"A", health.life_time_a}, std::pair{"B", health.life_time_b}})
            if (value > *requirements.max_emmc_life)
                return std::string("the board's eMMC life time estimate ") + name + " is " +
                       register_text(value) + " (" + life_time_band(value) + "), above the " +
                       register_text(*requirements.max_emmc_life) + " allowed";
    }
    // Undecoded health gets this far only when no life time limit was set, because the block above
    // has already refused it otherwise.
    if (refuse_urgent_pre_eol && health.decoded && health.pre_eol == EMMC_PRE_EOL_URGENT)
        return "the board's eMMC pre-EOL state is urgent (" + register_text(health.pre_eol) +
               "): its storage is worn out (--allow-worn writes it all the same)";
    return "";
}
