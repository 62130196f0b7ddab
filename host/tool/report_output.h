// pelkodfu's results as people read them and as scripts parse them (--json): board lists, one
// board's report, the summary of --all and failures before any board was reached.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "board_identity.h"
#include "board_report.h"
#include "cli.h"
#include "host_status.h"

std::string board_list_text(const std::vector<board_record>& boards);
std::string board_list_json(const std::vector<board_record>& boards);

std::string report_text(const board_report& report);
// One board's result as a JSON object: "ok", "board", the fields, "seconds" and, on failure, "error".
std::string report_json(const board_report& report);

// The table that ends a --all run, and its JSON form.
std::string summary_text(const std::vector<board_report>& reports);
std::string summary_json(const std::vector<board_report>& reports);

// "pelkodfu: <sentence>\n  <detail>\n", and the JSON object of such a failure.
std::string failure_text(pelko_status status, const std::string& detail);
std::string failure_json(pelko_status status, const std::string& detail);

// Where a command's reports go: standard output, unless read - gives it to the image (then standard
// error).
FILE* report_stream(const cli_options& options);
// A failure as the command line asked for it: JSON on the report stream with --json, else text on
// standard error.
void print_failure(const cli_options& options, pelko_status status, const std::string& detail);
