// What the board's replies mean to people: the flash size in bytes and the eMMC health registers
// decoded as JEDEC defines them (raw values kept).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// The flash size reply: decimal bytes, or "-1" (device not opened) / "-2" (size query failed).
struct flash_size {
    bool known;
    uint64_t bytes;
    std::string raw;
};
flash_size parse_flash_size(std::string_view text);

// The health reply is the register values as mmc prints them ("0x01"), concatenated in the order of
// its output: life time estimate A, life time estimate B, pre-EOL information.
struct emmc_health {
    std::string raw;
    bool decoded; // three values found; otherwise only raw is meaningful
    unsigned life_time_a;
    unsigned life_time_b;
    unsigned pre_eol;
};
emmc_health decode_emmc_health(std::string_view text);

// EXT_CSD DEVICE_LIFE_TIME_EST_TYP_A/B: "0-10% used" ... "90-100% used", "exceeded", ...
std::string life_time_band(unsigned value);
// EXT_CSD PRE_EOL_INFO: "normal", "warning", "urgent", ...
std::string pre_eol_state(unsigned value);
// "0x0b": a register value as mmc prints it.
std::string register_text(unsigned value);
