#include "report_output.h"

#include <cstdio>

#include "json_text.h"
#include "pelko_protocol.h"

namespace {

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
            others += "Not a service-link device: " + board.path + " (" + hex16(PELKO_VENDOR_ID) + ":" +
                      hex16(board.product_id).substr(2) + ")\n";
            continue;
        }
        std::string serial = board.access == PELKO_OK
                                 ? board.serial
                                 : std::string("(") + pelko_status_name(board.access) + ")";
        if (text.empty())
            text = column("PATH", 11) + column("SERIAL", 13) + column("PRODUCT", 21) + column("ID", 9) +
                   "SPEED\n";
        text += column(board.path, 11) + column(serial, 13) + column(board.product, 21) +
                column(hex16(board.product_id), 9) + board.speed + "\n";
    }
    return (text.empty() ? "No board attached.\n" : text) + others;
}

std::string board_list_json(const std::vector<board_record>& boards) {
    std::string json, others;
    for (const board_record& board : boards) {
        if (board.other_device)
            others += (others.empty() ? "" : ",") + std::string("{\"path\":") + json_string(board.path) +
                      ",\"product_id\":" + json_string(hex16(board.product_id)) + "}";
        else
            json += (json.empty() ? "" : ",") + board_json(board);
    }
    return "{\"ok\":true,\"boards\":[" + json + "],\"other_devices\":[" + others + "]}\n";
}

std::string report_text(const board_report& report) {
    std::string text = "Board " + board_title(report.board) + "\n";
    for (size_t i = 0; i < report.fields.size(); ++i) {
        const report_field& field = report.fields[i];
        if (field.label.empty()) continue; // shown with the field before it
        text += "  " + field.label + ": " + field.value;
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
    for (const report_field& field : report.fields)
        json += "," + json_string(field.key) + ":" +
                (field.is_number              ? field.value
                 : !field.json_number.empty() ? field.json_number
                                              : json_string(field.value));
    json += ",\"seconds\":" + seconds_text(report.seconds);
    if (report.status != PELKO_OK) json += ",\"error\":" + error_json(report.status, report.detail);
    return json + "}";
}

std::string summary_text(const std::vector<board_report>& reports) {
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

std::string summary_json(const std::vector<board_report>& reports) {
    bool ok = true;
    std::string results;
    for (const board_report& report : reports) {
        ok = ok && report.status == PELKO_OK;
        results += (results.empty() ? "" : ",") + report_json(report);
    }
    return std::string("{\"ok\":") + (ok ? "true" : "false") + ",\"results\":[" + results + "]}\n";
}

std::string failure_text(pelko_status status, const std::string& detail) {
    return std::string("pelkodfu: ") + pelko_status_sentence(status) + "\n" +
           (detail.empty() ? "" : "  " + detail + "\n");
}

std::string failure_json(pelko_status status, const std::string& detail) {
    return "{\"ok\":false,\"error\":" + error_json(status, detail) + "}\n";
}

FILE* report_stream(const cli_options& options) {
    return options.command == cli_command::read && options.file == "-" ? stderr : stdout;
}

void print_failure(const cli_options& options, pelko_status status, const std::string& detail) {
    if (options.json)
        fputs(failure_json(status, detail).c_str(), report_stream(options));
    else
        fputs(failure_text(status, detail).c_str(), stderr);
}
