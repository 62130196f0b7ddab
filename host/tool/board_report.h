// The result of one pelkodfu command on one board: named fields for text and JSON output, or the
// failure and its detail. Commands fill it; report_output prints it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "board_identity.h"
#include "board_requirements.h"
#include "host_status.h"
#include "run_record.h"

struct report_field {
    std::string key;   // JSON key; empty: text only (the record carries it)
    std::string label; // text output; empty: shown in brackets after the field before it
    std::string value; // device bytes in it are escaped already (device_text)
    bool is_number;
};

struct board_report {
    board_record board;
    pelko_status status;
    std::string detail;
    std::vector<report_field> fields;
    double seconds;
    operation_record record; // what --json, --log and --journal keep of the command
    // What the board said of itself (write and verify), read once per board; the record carries it.
    std::optional<board_facts> facts = {};
};
