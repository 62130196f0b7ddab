// What a flashing station shows while it runs: on a terminal, a block of live rows on standard error
// (one per USB port in path order: path, serial, phase, progress; the result stays until the board is
// taken away) under the result lines of the boards done, and a status line with "k of N"; off a
// terminal, plain lines as phases change and progress passes each tenth. Result lines go to standard
// output (JSON lines with --json). Threads of the boards call in under the view's lock; the live state
// it keeps is what the page shows too (the feed). The texts are plain functions, tested on their own.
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
#include "station_feed.h"
#include "station_live.h"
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
    bool colour; // passed and failed in colour on the terminal
    std::string waiting_for;
    std::vector<station_board> active; // boards in progress, for the plain lines' pace
    live_state live{};
    station_tally tally{0, 0, 0};
    station_summary summary{};
    std::chrono::steady_clock::time_point opened; // for the pace in the summary
    size_t drawn_lines = 0;                       // height of the block on screen
    std::chrono::steady_clock::time_point last_draw;
    // Where the page's viewers take the live state (after each change; progress at most every
    // PROGRESS_REDRAW_PERIOD) and the records from; nullptr: nobody watches beyond the terminal.
    station_feed* feed = nullptr;
    std::chrono::steady_clock::time_point last_publish;
    bool behind = false; // progress came since the last draw or publish: view_catch_up shows it
};

// "#3 1-1.2 4A3B2C1D write  50%  ...": a plain line of a board in progress.
std::string station_board_line(const station_board& board);
// "1-1.2  #3  4A3B2C1D  writing  [####----]  50%  12.0 MiB / 24.0 MiB  4.00 MiB/s  ETA 0:03", fitted
// to a terminal of columns by whole fields (ETA goes first, then the rate, the bar, the byte counts,
// then a reason's words, the number and the serial). With colour the phase word of a passed board is
// green, of a failed or refused one red.
std::string station_port_row(const port_state& port, unsigned columns, bool colour);
// "#3 1-1.2 4A3B2C1D: ok, 8.00 MiB written and verified in 3.21 s", or the failure and its detail.
std::string station_result_line(unsigned number, const board_report& report);
// "Waiting for boards at 1-1; 3 of 10 done: 2 passed, 1 failed, 0 refused; 120.0 per hour; Ctrl-C
// stops" ("Writing 2 boards; ..." while boards are in progress), fitted to columns by whole fields
// (0: whole).
std::string station_status_line(const station_view& view, double elapsed_seconds, unsigned columns);
// Whether the terminal at fd gets colour: a live terminal, and NO_COLOR not set.
bool terminal_takes_colour(int fd);
// The status of the boards in a result: ok, failed or interrupted.
void count_result(station_tally* tally, pelko_status status);

// Shows the status line: the station is waiting.
void view_open(station_view* view);
// A board arrived and is checked, then written with image (empty: the manifest chooses).
void view_started(station_view* view, unsigned number, const board_record& board, const std::string& image);
void view_progress(station_view* view, unsigned number, const char* phase, uint64_t done, uint64_t total);
// The station calls it as it waits: draws the block again at once when the terminal was resized, and
// shows progress that came too soon after the last to be shown then (a transfer that stalls right
// after shows where it stands).
void view_catch_up(station_view* view);
void view_finished(station_view* view, unsigned number, const board_report& report);
// The board was gone from its path (or replaced there) when it was opened: its line goes, with a note
// on standard error; it has no result and is not counted.
void view_left(station_view* view, unsigned number, const board_report& report);
// The ports where a board stands at the last scan: a finished board taken away leaves its row waiting.
void view_present(station_view* view, const std::vector<std::string>& paths);
// Leaves the terminal with the last state drawn, and prints the tally and the summary.
void view_close(station_view* view);
