// The result of one pelkodfu command on one board: named fields for text and JSON output, or the
// failure and its detail. Commands fill it; report_output prints it.
#pragma once

#include <string>
#include <vector>

#include "board_identity.h"
#include "host_status.h"
#include "operation_log.h"

struct report_field {
    std::string key;   // JSON key
    std::string label; // text output; empty: shown in brackets after the field before it
    std::string value; // device bytes in it are escaped already (device_text)
    bool is_number;
    std::string json_number; // when set, JSON gives this number in place of the human value
};

struct board_report {
    board_record board;
    pelko_status status;
    std::string detail;
    std::vector<report_field> fields;
    double seconds;
    operation_record record; // write and verify: what --log keeps of the operation
};
