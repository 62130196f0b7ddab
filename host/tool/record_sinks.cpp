/*
 * Builds a board's journal entry from the same fields as its JSON record, and hands the record to
 * the sinks the options ask for. check_journal belongs before the boards are touched; keep_record
 * then runs as a board's operation ends, on that board's thread, with the log first and the
 * journal after.
 */
#include "record_sinks.h"

#include <cctype>
#include <cstring>

#include "platform.h"
#include "report_output.h"

std::vector<std::string> journal_fields(const board_report& report, const record_origin& origin) {
    std::vector<std::string> entry;
    for (const record_field& field : report_fields(report, origin)) {
        if (field.json == "null") continue;
        std::string name = "PELKO_" + field.name;
        // toupper is undefined for a negative char, so each byte is made unsigned first.
        for (char& c : name)
            c = char(toupper(static_cast<unsigned char>(c)));
        entry.push_back(name + "=" + field.text);
    }
    const operation_record& record = report.record;
    std::string summary = "pelkodfu " + record.operation + " " + record.path + " " +
                          (record.serial.empty() ? "-" : record.serial) + ": " +
                          pelko_status_name(record.result);
    if (!record.detail.empty()) summary += ", " + record.detail;
    // A journal message is one line.
    for (char& c : summary)
        if (c == '\n' || c == '\r') c = ' ';
    entry.push_back("MESSAGE=" + summary);
    entry.push_back(record.result == PELKO_OK ? "PRIORITY=6" : "PRIORITY=3");
    entry.push_back("SYSLOG_IDENTIFIER=pelkodfu");
    return entry;
}

pelko_status check_journal(const cli_options& options, std::string* detail) {
    std::string failure;
    // Without --journal the platform is not asked at all, so a machine with no journal still runs.
    if (!options.journal || platform_journal_ready(&failure)) return PELKO_OK;
    *detail = "--journal: " + failure + "; leave --journal out or keep the records with --log FILE";
    return PELKO_ERROR_FILE;
}

pelko_status keep_record(const cli_options& options, operation_log* log, const board_report& report,
                         std::string* detail) {
    // An fd of -1 means that no --log was given. A line that cannot be written returns from here,
    // so that record is not sent to the journal either.
    if (log->fd >= 0) {
        pelko_status status = append_log_line(log, report_json(report, options.origin) + "\n", detail);
        if (status != PELKO_OK) return status;
    }
    if (!options.journal) return PELKO_OK;
    std::string failure;
    if (platform_journal_send(journal_fields(report, options.origin), &failure)) return PELKO_OK;
    *detail = "sending the record to the journal: " + failure;
    return PELKO_ERROR_FILE;
}
