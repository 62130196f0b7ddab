/*
 * Gathers finished boards into counts and a list of failures, then renders them as text or as JSON
 * members. Both forms take the run's seconds from the caller and share one pace formula, so they
 * agree.
 */
#include "station_summary.h"

#include <cstdio>

#include "json_text.h"

void add_to_summary(station_summary* summary, const board_report& report) {
    ++summary->boards;
    // A name seen for the first time starts at 0; the map keeps the names sorted, which fixes
    // their order in both outputs.
    ++summary->results[pelko_status_name(report.status)];
    if (report.status != PELKO_OK && report.status != PELKO_ERROR_INTERRUPTED)
        summary->failures.push_back({report.board.serial, report.board.path, report.status, report.detail});
}

double boards_per_hour(const station_summary& summary, double seconds) {
    // 3 boards in 90 s give 3 * 3600 / 90 = 120; under one second the result is 0, which also
    // avoids dividing by zero.
    return seconds >= 1 ? summary.boards * 3600.0 / seconds : 0;
}

namespace {

std::string decimal(const char* format, double value) {
    char text[32];
    snprintf(text, sizeof text, format, value);
    return text;
}

} // namespace

std::string summary_lines(const station_summary& summary, double seconds) {
    std::string text = "Results:";
    for (const auto& [name, count] : summary.results)
        text += " " + std::to_string(count) + " " + name + ",";
    // Turns the last comma into the line's end. With no results the last character is the colon of
    // "Results:", which is put back unchanged before " none".
    text.back() = summary.results.empty() ? ':' : '\n';
    if (summary.results.empty()) text += " none\n";
    for (const station_failure& failure : summary.failures)
        text += "Failed: " + (failure.serial.empty() ? "-" : failure.serial) + " (" + failure.path + ") " +
                pelko_status_name(failure.status) + ": " + failure.detail + "\n";
    double rate = boards_per_hour(summary, seconds);
    text += std::to_string(summary.boards) + " board" + (summary.boards == 1 ? "" : "s") + " in " +
            decimal("%.1f", seconds / 60) + " min" +
            (rate > 0 ? ": " + decimal("%.1f", rate) + " per hour" : "") + "\n";
    return text;
}

std::string summary_json_members(const station_summary& summary, double seconds) {
    std::string json = ",\"results\":{";
    // An opening brace at the end marks the first member, which takes no comma; the failures below
    // use the bracket likewise.
    for (const auto& [name, count] : summary.results)
        json += (json.back() == '{' ? "" : ",") + json_string(name) + ":" + std::to_string(count);
    json += "},\"failures\":[";
    for (const station_failure& failure : summary.failures)
        json += std::string(json.back() == '[' ? "" : ",") + "{\"serial\":" + json_string(failure.serial) +
                ",\"path\":" + json_string(failure.path) +
                ",\"result\":" + json_string(pelko_status_name(failure.status)) +
                ",\"detail\":" + json_string(failure.detail) + "}";
    return json + "],\"seconds\":" + decimal("%.3f", seconds) +
           ",\"boards_per_hour\":" + decimal("%.1f", boards_per_hour(summary, seconds));
}
