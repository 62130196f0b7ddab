/*
 * Turns boards, reports and failures into the text and JSON that the tool prints. report_fields
 * joins the record's fields with the command's own, and report_json, summary_json and the journal
 * entry all draw on it, so a field added there reaches each of them. Text output goes through
 * report_text and summary_text instead, and failure_headline picks the sentence that opens a
 * failure in text. Most functions return a string and leave the writing to the caller;
 * print_failure writes by itself.
 */
#include "report_output.h"

#include <cstdio>

#include "json_text.h"
#include "pelko_protocol.h"

namespace {

// 0x and four digits take 6 characters and the closing zero a seventh, within the 8.
std::string hex16(uint16_t value) {
    char text[8];
    snprintf(text, sizeof text, "0x%04x", value);
    return text;
}

std::string seconds_text(double seconds) {
    char text[32];
    snprintf(text, sizeof text, "%.2f", seconds);
    return text;
}

std::string board_json(const board_record& board) {
    return "{\"path\":" + json_string(board.path) + ",\"serial\":" + json_string(board.serial) +
           ",\"product\":" + json_string(board.product) +
           ",\"product_id\":" + std::to_string(board.product_id) +
           ",\"product_id_hex\":" + json_string(hex16(board.product_id)) +
           ",\"speed\":" + json_string(board.speed) +
           ",\"access\":" + json_string(pelko_status_name(board.access)) + "}";
}

// A board whose strings could not be read (or that did not answer for them) has no serial to show.
std::string shown_serial(const board_record& board) {
    return board.serial.empty() ? "unreadable" : board.serial;
}

// text and at least one blank, padded to width; a longer text is never cut.
std::string column(const std::string& text, size_t width) {
    return text + std::string(text.size() < width ? width - text.size() : 1, ' ');
}

std::string board_title(const board_record& board) {
    return board.path + " (serial " + shown_serial(board) + ")";
}

} // namespace

std::string board_list_text(const std::vector<board_record>& boards) {
    std::string text, others;
    for (const board_record& board : boards) {
        if (board.other_device) {
            // The vendor printed is the constant, not a value from the record. substr(2) drops the
            // second 0x, so a product of 0x0abc stands as 0abc after the colon.
            others += "Not a service-link device: " + board.path + " (" + hex16(PELKO_VENDOR_ID) + ":" +
                      hex16(board.product_id).substr(2) + ")\n";
            continue;
        }
        // A board whose access is not PELKO_OK shows that status in brackets in place of its
        // serial.
        std::string serial = board.access == PELKO_OK
                                 ? board.serial
                                 : std::string("(") + pelko_status_name(board.access) + ")";
        // The heading waits for the first board that goes into the table: with other devices
        // alone, text stays empty and the result still says that no board is attached.
        if (text.empty())
            text = column("PATH", 11) + column("SERIAL", 13) + column("PRODUCT", 21) + column("ID", 9) +
                   "SPEED\n";
        text += column(board.path, 11) + column(serial, 13) + column(board.product, 21) +
                column(hex16(board.product_id), 9) + board.speed + "\n";
    }
    return (text.empty() ? "No board attached.\n" : text) + others;
}

std::string board_list_json(const std::vector<board_record>& boards) {
    // The two lists are built apart, so each comma test looks at its own list only and the boards
    // keep their order within each.
    std::string json, others;
    for (const board_record& board : boards) {
        if (board.other_device)
            others += (others.empty() ? "" : ",") + std::string("{\"path\":") + json_string(board.path) +
                      ",\"product_id\":" + std::to_string(board.product_id) +
                      ",\"product_id_hex\":" + json_string(hex16(board.product_id)) + "}";
        else
            json += (json.empty() ? "" : ",") + board_json(board);
    }
    return "{\"schema\":" + std::to_string(RECORD_SCHEMA) + ",\"boards\":[" + json + "],\"other_devices\":[" +
           others + "]}\n";
}

std::string report_text(const board_report& report) {
    std::string text = "Board " + board_title(report.board) + "\n";
    for (size_t i = 0; i < report.fields.size(); ++i) {
        const report_field& field = report.fields[i];
        if (field.label.empty()) continue; // shown with the field before it
        text += "  " + field.label + ": " + field.value;
        // An unlabelled field goes in brackets after the one before it: a Size of 8 GB followed by
        // an unlabelled 8000 prints as Size: 8 GB (8000). Only one is taken, so a second in a row,
        // or one that comes first, is not shown.
        if (i + 1 < report.fields.size() && report.fields[i + 1].label.empty())
            text += " (" + report.fields[i + 1].value + ")";
        text += "\n";
    }
    // Fields gathered before the failure are still printed, above it.
    if (report.status != PELKO_OK) text += failure_text(report.status, report.detail);
    return text;
}

std::vector<record_field> report_fields(const board_report& report, const record_origin& origin) {
    std::vector<record_field> fields = record_fields(report.record, origin);
    // A field without a key is left to the text report.
    for (const report_field& field : report.fields)
        if (!field.key.empty())
            fields.push_back(field.is_number ? number_field(field.key, field.value)
                                             : text_field(field.key, field.value));
    return fields;
}

std::string report_json(const board_report& report, const record_origin& origin) {
    return json_object(report_fields(report, origin));
}

std::string summary_text(const std::vector<board_report>& reports) {
    // Pads on the left, so that the decimal points line up: 12.35 gets three blanks to fill 8.
    auto right = [](const std::string& text, size_t width) {
        return std::string(text.size() < width ? width - text.size() : 0, ' ') + text;
    };
    std::string text =
        column("PATH", 11) + column("SERIAL", 13) + column("RESULT", 17) + right("SECONDS", 8) + "  DETAIL\n";
    for (const board_report& report : reports)
        text += column(report.board.path, 11) + column(shown_serial(report.board), 13) +
                column(pelko_status_name(report.status), 17) + right(seconds_text(report.seconds), 8) + "  " +
                report.detail + "\n";
    return text;
}

std::string summary_json(const std::vector<board_report>& reports, const record_origin& origin) {
    pelko_status first_failure = PELKO_OK;
    std::string results;
    for (const board_report& report : reports) {
        // Keeps the first status that is not PELKO_OK: after a success, a bad image and a file
        // error it stays at the bad image. With no failure, or no reports, the result is PELKO_OK.
        if (first_failure == PELKO_OK) first_failure = report.status;
        results += (results.empty() ? "" : ",") + report_json(report, origin);
    }
    return json_object({number_field("schema", std::to_string(RECORD_SCHEMA)),
                        text_field("result", pelko_status_name(first_failure)),
                        number_field("exit_code", std::to_string(pelko_exit_code(first_failure))),
                        {"results", "[" + results + "]", ""}}) +
           "\n";
}

// Picks the sentence by status and by a phrase found in the detail, case included. Rows are tried
// in order and the first match wins, so a bad image whose detail holds both "block map" and
// "corrupt" gets the block map sentence. The phrases have to match the wording of the details:
// reword a detail without its row and the headline falls back to the general sentence of the
// status.
std::string failure_headline(pelko_status status, const std::string& detail) {
    // Causes that a class's one sentence would leave to be guessed, each with its fix.
    struct cause {
        pelko_status status;
        const char* found; // in the detail
        const char* headline;
    };
    static constexpr cause causes[] = {
        {PELKO_ERROR_BAD_IMAGE, "block map",
         "The image's block map cannot be used: correct it, or write every byte with --no-bmap."},
        {PELKO_ERROR_BAD_IMAGE, ".bmap",
         "The image's block map cannot be used: correct it, or write every byte with --no-bmap."},
        {PELKO_ERROR_FILE, ".bmap",
         "The image's block map file cannot be read: name a readable one with --bmap, or write every "
         "byte with --no-bmap."},
        {PELKO_ERROR_BAD_IMAGE, "not the expected",
         "The image is not the one expected (its SHA-256 differs): check the file and --sha256."},
        {PELKO_ERROR_BAD_IMAGE, "larger than the board's flash",
         "The image does not fit the board's flash: give the image meant for this board."},
        {PELKO_ERROR_BAD_IMAGE, "is empty", "The image is empty: give the whole image file."},
        {PELKO_ERROR_BAD_IMAGE, "corrupt",
         "The image is corrupt or truncated: fetch or build it again; the board was left as it was."},
        {PELKO_ERROR_BAD_IMAGE, "truncated",
         "The image is corrupt or truncated: fetch or build it again; the board was left as it was."},
        {PELKO_ERROR_WRONG_BOARD, "manifest names no image",
         "The manifest names no image for this board: add a rule for its product, or take the board "
         "to the line it belongs to."},
        {PELKO_ERROR_WRONG_BOARD, "pre-EOL state is urgent",
         "The board's storage is worn out: replace it, or write it all the same with --allow-worn."},
    };
    for (const cause& c : causes)
        if (c.status == status && detail.find(c.found) != std::string::npos) return c.headline;
    return pelko_status_sentence(status);
}

// The detail goes on a second, indented line; an empty one leaves no blank line behind.
std::string failure_text(pelko_status status, const std::string& detail) {
    return "pelkodfu: " + failure_headline(status, detail) + "\n" +
           (detail.empty() ? "" : "  " + detail + "\n");
}

std::string failure_json(const cli_options& options, pelko_status status, const std::string& detail) {
    // help never fails but for a command line that names no command: no operation then.
    bool no_command = options.command == cli_command::help;
    // The members not named here take their default values, since no board's report stands behind
    // this record.
    operation_record record{
        .operation = no_command ? "" : command_word(options.command), .result = status, .detail = detail};
    return json_object(record_fields(record, options.origin)) + "\n";
}

std::string version_json() {
    return json_object({number_field("schema", std::to_string(RECORD_SCHEMA)),
                        text_field("tool_version", PELKO_TOOL_VERSION)}) +
           "\n";
}

// A read to "-" by convention sends the bytes to standard output, so the report moves to standard
// error and does not mix with them.
FILE* report_stream(const cli_options& options) {
    return options.command == cli_command::read && options.file == "-" ? stderr : stdout;
}

// JSON goes to the stream that a successful report would use, so a program reads one stream for
// both outcomes; text goes to standard error.
void print_failure(const cli_options& options, pelko_status status, const std::string& detail) {
    if (options.json)
        fputs(failure_json(options, status, detail).c_str(), report_stream(options));
    else
        fputs(failure_text(status, detail).c_str(), stderr);
}
