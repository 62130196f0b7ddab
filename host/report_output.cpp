/*
 * Renders board lists, reports, summaries and failures as text or JSON, returning strings and
 * printing nothing itself. The JSON is put together by hand: text goes through json_string, while
 * numbers are inserted as they stand. Larger outputs nest smaller ones, so summary_json joins
 * report_json objects, which in turn hold board_json and, on failure, error_json. report_json ends
 * without a newline because it is embedded that way; the list, summary and failure forms add their
 * own.
 */
#include "report_output.h"

#include <cstdio>

namespace {

// Pads to four digits, so 0x12 shows as 0x0012; six characters and the NUL fit the buffer.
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
    // The serial goes out as stored: an unread one is an empty string here, where the text report
    // says "unreadable".
    return "{\"path\":" + json_string(board.path) + ",\"serial\":" + json_string(board.serial) +
           ",\"product\":" + json_string(board.product) +
           ",\"product_id\":" + json_string(hex16(board.product_id)) +
           ",\"speed\":" + json_string(board.speed) +
           ",\"access\":" + json_string(pelko_status_name(board.access)) + "}";
}

std::string error_json(pelko_status status, const std::string& detail) {
    return "{\"name\":" + json_string(pelko_status_name(status)) +
           ",\"message\":" + json_string(pelko_status_sentence(status)) +
           ",\"detail\":" + json_string(detail) +
           ",\"exit_code\":" + std::to_string(pelko_exit_code(status)) + "}";
}

// A board whose strings could not be read (or that did not answer for them) has no serial to show.
std::string shown_serial(const board_record& board) {
    return board.serial.empty() ? "unreadable" : board.serial;
}

std::string board_title(const board_record& board) {
    return board.path + " (serial " + shown_serial(board) + ")";
}

} // namespace

std::string json_string(const std::string& text) {
    std::string quoted = "\"";
    // Taken as unsigned so that bytes from 0x80 up do not compare as below 0x20 where char is
    // signed. They pass through unchanged, so the result is valid JSON only if the text is UTF-8.
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            quoted += '\\';
            quoted += char(c);
        } else if (c < 0x20) {
            char escaped[8];
            snprintf(escaped, sizeof escaped, "\\u%04x", c);
            quoted += escaped;
        } else {
            quoted += char(c);
        }
    }
    return quoted + "\"";
}

std::string board_list_text(const std::vector<board_record>& boards) {
    if (boards.empty()) return "No board attached.\n";
    std::string text;
    char line[256];
    snprintf(line, sizeof line, "%-10s %-12s %-20s %-8s %s\n", "PATH", "SERIAL", "PRODUCT", "ID", "SPEED");
    text += line;
    for (const board_record& board : boards) {
        // A board whose access failed shows the status name in brackets in the serial column, so
        // the reason is visible in the list.
        std::string serial = board.access == PELKO_OK
                                 ? board.serial
                                 : std::string("(") + pelko_status_name(board.access) + ")";
        snprintf(line, sizeof line, "%-10s %-12s %-20s %-8s %s\n", board.path.c_str(), serial.c_str(),
                 board.product.c_str(), hex16(board.product_id).c_str(), board.speed.c_str());
        text += line;
    }
    return text;
}

std::string board_list_json(const std::vector<board_record>& boards) {
    std::string json = "{\"ok\":true,\"boards\":[";
    // The comma goes before each element but the first, so an empty list gives [].
    for (size_t i = 0; i < boards.size(); ++i)
        json += (i ? "," : "") + board_json(boards[i]);
    return json + "]}\n";
}

std::string report_text(const board_report& report) {
    std::string text = "Board " + board_title(report.board) + "\n";
    for (size_t i = 0; i < report.fields.size(); ++i) {
        const report_field& field = report.fields[i];
        if (field.label.empty()) continue; // shown with the field before it
        text += "  " + field.label + ": " + field.value;
        // Looks one field ahead: a field labelled "Flash" followed by one without a label prints
        // as "Flash: X (Y)". An unlabelled field therefore belongs directly behind the labelled
        // one it explains.
        if (i + 1 < report.fields.size() && report.fields[i + 1].label.empty())
            text += " (" + report.fields[i + 1].value + ")";
        text += "\n";
    }
    if (report.status != PELKO_OK) text += failure_text(report.status, report.detail);
    return text;
}

std::string report_json(const board_report& report) {
    std::string json = std::string("{\"ok\":") + (report.status == PELKO_OK ? "true" : "false") +
                       ",\"board\":" + board_json(report.board);
    // Field keys land at the same level as ok, board, seconds and error, so they must not reuse
    // those names. A value marked is_number is written without quotes and has to be a valid JSON
    // number already.
    for (const report_field& field : report.fields)
        json +=
            "," + json_string(field.key) + ":" + (field.is_number ? field.value : json_string(field.value));
    json += ",\"seconds\":" + seconds_text(report.seconds);
    if (report.status != PELKO_OK) json += ",\"error\":" + error_json(report.status, report.detail);
    return json + "}";
}

std::string summary_text(const std::vector<board_report>& reports) {
    std::string text;
    char line[512];
    snprintf(line, sizeof line, "%-10s %-12s %-16s %8s  %s\n", "PATH", "SERIAL", "RESULT", "SECONDS",
             "DETAIL");
    text += line;
    for (const board_report& report : reports) {
        snprintf(line, sizeof line, "%-10s %-12s %-16s %8s  %s\n", report.board.path.c_str(),
                 shown_serial(report.board).c_str(), pelko_status_name(report.status),
                 seconds_text(report.seconds).c_str(), report.detail.c_str());
        text += line;
    }
    return text;
}

std::string summary_json(const std::vector<board_report>& reports) {
    // One failed report turns the overall ok false; with no reports it stays true and results is
    // [].
    bool ok = true;
    std::string results;
    for (const board_report& report : reports) {
        ok = ok && report.status == PELKO_OK;
        // results is still empty only before the first report, since each report adds at least its
        // braces.
        results += (results.empty() ? "" : ",") + report_json(report);
    }
    return std::string("{\"ok\":") + (ok ? "true" : "false") + ",\"results\":[" + results + "]}\n";
}

// Gives the status sentence, then the detail indented on a line of its own; an empty detail adds
// no second line.
std::string failure_text(pelko_status status, const std::string& detail) {
    return std::string("pelkodfu: ") + pelko_status_sentence(status) + "\n" +
           (detail.empty() ? "" : "  " + detail + "\n");
}

std::string failure_json(pelko_status status, const std::string& detail) {
    return "{\"ok\":false,\"error\":" + error_json(status, detail) + "}\n";
}
