// Which attached boards a command runs on. Boards are plain records filled by usb_link, so the choice
// (--serial, --path, --all) is decided here without a device.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "board_identity.h"
#include "host_status.h"

struct board_choice {
    std::string serial; // empty: any
    std::string path;   // empty: any
    bool all;           // every matching board instead of exactly one
};

// Fills *chosen with the indices of the boards the command runs on; other devices are never chosen. Without
// --all exactly one board must match. A board whose strings could not be read matches no --serial: when it
// might be the one asked for, the failure is its access error rather than "no board". *detail names the
// boards seen.
pelko_status select_boards(const std::vector<board_record>& boards, const board_choice& choice,
                           std::vector<size_t>* chosen, std::string* detail);

// The longest serial that names a read --all file.
inline constexpr size_t OUTPUT_SERIAL_MAX = 64;

// The file each chosen board's image is read into: FILE for a single board; with --all FILE.SERIAL
// (characters other than letters, digits, '-' and '_' made '_'), FILE.SERIAL.PATH when another
// chosen board's serial gives the same name, FILE.PATH when the serial is unreadable or longer than
// OUTPUT_SERIAL_MAX, so no two boards write one file, none writes outside FILE's directory and no
// name is too long for the file system.
std::vector<std::string> output_files(const std::vector<board_record>& boards,
                                      const std::vector<size_t>& chosen, const std::string& file, bool all);

// "1-1 (serial 4A3B2C1D), 1-2 (serial unreadable)"; other devices left out.
std::string describe_boards(const std::vector<board_record>& boards);
