// The pelkodfu commands on one board: each opens the board, does its work through the host library
// and fills a report (named fields for text and JSON output, or the failure and its detail).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "board_selection.h"
#include "cli.h"
#include "host_status.h"
#include "operation_log.h"
#include "prepared_image.h"

struct report_field {
    std::string key;   // JSON key
    std::string label; // text output
    std::string value;
    bool is_number;
};

struct board_report {
    board_record board;
    pelko_status status;
    std::string detail;
    std::vector<report_field> fields;
    double seconds;
    operation_record record; // write and verify: what --log keeps of the operation
};

// phase: "write", "verify" or "read"; total 0 when not known.
using command_progress = std::function<void(const char* phase, uint64_t done, uint64_t total)>;

// Runs options.command (anything but help and list) on board; file is the command's file for this
// board (read --all gives each board its own output); image is the prepared image of write and
// verify, shared by every board.
void run_board_command(const cli_options& options, const board_record& board, const std::string& file,
                       const prepared_image* image, const command_progress& progress, board_report* report);
