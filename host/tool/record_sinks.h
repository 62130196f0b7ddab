// Where a board's record goes besides --json: the --log file (one line) and, with --journal, the
// systemd journal as structured fields (PELKO_SERIAL=..., MESSAGE a one-line summary), so that the
// log shipping a fleet of stations already runs collects them. Owns the journal's field list.
#pragma once

#include <string>
#include <vector>

#include "board_report.h"
#include "cli.h"
#include "operation_log.h"

// The journal entry of a record: "PELKO_NAME=value" for each field that has a value (null fields are
// left out), then MESSAGE, PRIORITY (6, or 3 for a failure) and SYSLOG_IDENTIFIER.
std::vector<std::string> journal_fields(const board_report& report, const record_origin& origin);

// With --journal, refuses a run whose records would not reach a journal (none runs here), as a log
// file that cannot be opened is refused: PELKO_ERROR_FILE with the reason, before any board is touched.
pelko_status check_journal(const cli_options& options, std::string* detail);

// Appends the report's record to log when it is open and, with --journal, sends it to the journal.
// The first failure (a line not written, a journal that refused it) with its detail, else PELKO_OK.
pelko_status keep_record(const cli_options& options, operation_log* log, const board_report& report,
                         std::string* detail);
