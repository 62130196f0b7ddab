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
// One board's record as a JSON object (no newline): the record's fields (run_record), then the
// command's own fields. --json prints it, --log appends it.
std::string report_json(const board_report& report, const record_origin& origin);
// Those fields themselves.
std::vector<record_field> report_fields(const board_report& report, const record_origin& origin);

// The table that ends a --all run, and its JSON form: the schema, the run's result and exit code (of
// the first board that failed) and every board's record.
std::string summary_text(const std::vector<board_report>& reports);
std::string summary_json(const std::vector<board_report>& reports, const record_origin& origin);

// The sentence that heads a failure: its cause and fix where the detail tells the cause (a block map,
// a SHA-256, a worn eMMC, ...), else the failure class's sentence.
std::string failure_headline(pelko_status status, const std::string& detail);
// "pelkodfu: <headline>\n  <detail>\n", and the record of such a failure: no board's fields.
std::string failure_text(pelko_status status, const std::string& detail);
std::string failure_json(const cli_options& options, pelko_status status, const std::string& detail);
// --version --json.
std::string version_json();

// Where a command's reports go: standard output, unless read - gives it to the image (then standard
// error).
FILE* report_stream(const cli_options& options);
// A failure as the command line asked for it: JSON on the report stream with --json, else text on
// standard error.
void print_failure(const cli_options& options, pelko_status status, const std::string& detail);
