// What a flashing station shows while it runs: on a terminal, a block of live lines on standard error
// (one per board in progress: path, serial, phase, progress) under the result lines of the boards
// done, and a status line; off a terminal, plain lines as phases change and progress passes each
// tenth. Result lines go to standard output (JSON lines with --json). Threads of the boards call in
// under the view's lock; the texts are plain functions, tested on their own.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "board_identity.h"
#include "board_report.h"
#include "progress.h"
#include "station_summary.h"

struct station_board {
    unsigned number; // in order of arrival, from 1
    board_record board;
    phase_progress line; // phase "write", then "verify"
};

struct station_tally {
    unsigned ok, failed, interrupted;
};

struct station_view {
    std::mutex lock; // guards everything below
    bool terminal;   // live block on standard error
    bool json;       // result lines as JSON on standard output
    bool quiet;      // results only: nothing on standard error but failures to keep a record
    record_origin origin;
    std::string waiting_for;
    std::vector<station_board> active;
    station_tally tally{0, 0, 0};
    station_summary summary{};
    std::chrono::steady_clock::time_point opened; // for the pace in the summary
    size_t drawn_lines = 0;                       // height of the block on screen
    std::chrono::steady_clock::time_point last_draw;
};

// "#3 1-1.2 4A3B2C1D write [###---] 50% ...", fitted to a terminal of columns; without the bar and
// whole when columns is 0 (plain lines).
std::string station_board_line(const station_board& board, unsigned columns);
// "#3 1-1.2 4A3B2C1D: ok, 8.00 MiB written and verified in 3.21 s", or the failure and its detail.
std::string station_result_line(unsigned number, const board_report& report);
// "Waiting for boards at 1-1 (3 done: 2 ok, 1 failed, 0 interrupted); Ctrl-C stops".
std::string station_status_line(const station_view& view);
// The status of the boards in a result: ok, failed or interrupted.
void count_result(station_tally* tally, pelko_status status);

// Shows the status line: the station is waiting.
void view_open(station_view* view);
void view_started(station_view* view, unsigned number, const board_record& board);
void view_progress(station_view* view, unsigned number, const char* phase, uint64_t done, uint64_t total);
// Draws the block again at once when the terminal was resized (the station calls it as it waits).
void view_follow_resize(station_view* view);
void view_finished(station_view* view, unsigned number, const board_report& report);
// The board was gone from its path (or replaced there) when it was opened: its line goes, with a note
// on standard error; it has no result and is not counted.
void view_left(station_view* view, unsigned number, const board_report& report);
// Leaves the terminal with the last state drawn, and prints the tally and the summary.
void view_close(station_view* view);
