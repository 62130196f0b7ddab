// What a board must be before a run writes it (--require KEY=VALUE): its product id, a least flash
// size, its program's version, and how worn its eMMC may be. Parsed from the command line into one
// record, then judged against what the board says of itself (board_facts), before any upload.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "board_info.h"
#include "host_status.h"

struct board_requirements {
    std::optional<uint16_t> product;       // product=0x2712
    std::optional<uint64_t> min_flash;     // min-flash=BYTES
    std::optional<std::string> version;    // version=v1.4, the whole version text
    std::optional<unsigned> max_emmc_life; // max-emmc-life=N: neither life time estimate above N
};

// What a board told about itself before its upload (board_description reads it); a part it could not
// tell stays unknown (empty, not known, not decoded) with a note saying why.
struct board_facts {
    uint16_t product_id = 0;
    flash_size flash = {.known = false, .bytes = 0, .raw = {}};
    std::string version = {};
    emmc_health health = {.raw = {}, .decoded = false, .life_time_a = 0, .life_time_b = 0, .pre_eol = 0};
    std::optional<std::string> bridge_serial = {};
    std::vector<std::string> notes = {};
};

// The EXT_CSD PRE_EOL_INFO value of an eMMC that has used up its reserved blocks.
inline constexpr unsigned EMMC_PRE_EOL_URGENT = 0x03;

// Adds one "KEY=VALUE" to requirements. A key given twice, an unknown key or a value out of range:
// PELKO_ERROR_USAGE with the reason in *detail.
pelko_status add_board_requirement(const std::string& text, board_requirements* requirements,
                                   std::string* detail);

// Which facts the requirements need from the board itself (the product id comes from the bus).
bool needs_version(const board_requirements& requirements);
bool needs_flash_size(const board_requirements& requirements);
bool needs_emmc_health(const board_requirements& requirements, bool refuse_urgent_pre_eol);

// Why the board fails the requirements, empty when it meets them all. A flash size the board does not
// report fails min-flash, and an eMMC health it cannot give fails max-emmc-life (neither can be shown
// to hold); refuse_urgent_pre_eol refuses an eMMC whose pre-EOL state is urgent, and lets one whose
// health is unknown pass.
std::string unmet_requirement(const board_requirements& requirements, const board_facts& facts,
                              bool refuse_urgent_pre_eol);

// "0x2712": a product id as the tool shows it.
std::string product_id_text(uint16_t product_id);
// A decimal number or one with 0x; false when text is anything else or does not fit.
bool parse_unsigned(const std::string& text, uint64_t* value);
