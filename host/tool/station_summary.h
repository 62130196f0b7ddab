// What a station's run came to, for the summary it prints when it ends: the boards per result class,
// the boards that failed and why, and the pace (boards per hour). A plain record, filled as boards
// finish; its text and its JSON line are plain functions.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "board_report.h"

struct station_failure {
    std::string serial, path;
    pelko_status status;
    std::string detail;
};

struct station_summary {
    std::map<std::string, unsigned> results; // by result name ("ok", "wrong_board", ...)
    std::vector<station_failure> failures;   // in the order they ended; interruptions are not failures
    unsigned boards = 0;
};

void add_to_summary(station_summary* summary, const board_report& report);

// Boards per hour over seconds of the station's run; 0 for a run too short to tell.
double boards_per_hour(const station_summary& summary, double seconds);

// "Results: 2 ok, 1 wrong_board\nFailed: 4A3B2C1D (1-2) wrong_board: ...\n3 boards in 1.5 min: 120.0 per
// hour\n"
std::string summary_lines(const station_summary& summary, double seconds);
// ,"results":{"ok":2,...},"failures":[{"serial":...,"path":...,"result":...,"detail":...}],
// "seconds":90.000,"boards_per_hour":120.0 (to go into the station's final JSON line).
std::string summary_json_members(const station_summary& summary, double seconds);
