// Progress of bulk transfers as people watch it: the text of one transfer (a bar with bytes, rate and
// time left for a terminal, or a plain line for logs), when a line is due again, and the live lines of
// the boards of one command on standard error. The station's view keeps its own block and uses the
// same lines and pacing.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

struct transfer_progress {
    uint64_t done;
    uint64_t total; // 0: not known (a whole-image read)
    double seconds; // since the transfer started
};

// "[#####-----]  50%  12.0 MiB / 24.0 MiB  4.00 MiB/s  ETA 0:03"; without a known total the bar
// and ETA are left out. bar_width 0 leaves the bar out.
std::string format_progress(const transfer_progress& progress, unsigned bar_width);

// head, a blank and the progress, fitted to a terminal of columns: the bar takes the room the rest
// leaves (none when little is left), and the line is cut to columns - 1 so that it never wraps (a
// line that fills the last column wraps on some terminals).
std::string fit_progress_line(const std::string& head, const transfer_progress& progress, unsigned columns);
// text cut to columns - 1.
std::string fit_line(const std::string& text, unsigned columns);

// Whether fd is a terminal that takes cursor movement: a terminal, with TERM set and not "dumb".
bool live_terminal(int fd);
// The width of the terminal at fd (platform unit), asked at every redraw so that a resized window is
// followed; 80 when it does not say.
unsigned terminal_columns(int fd);

using progress_clock = std::chrono::steady_clock;

// A live block on a terminal is drawn again at most this often.
inline constexpr std::chrono::milliseconds PROGRESS_REDRAW_PERIOD{100};

// One board's transfers as its line follows them: the phase ("" before the first transfer, then
// "write", "verify", "read"), since when, how far, and the last step printed off a terminal.
struct phase_progress {
    std::string phase;
    progress_clock::time_point phase_start;
    transfer_progress progress;
    int last_printed_step;
};
inline const phase_progress no_progress_yet = {
    .phase = {}, .phase_start = {}, .progress = {0, 0, 0}, .last_printed_step = -1};

// Takes done of total in phase at now (a new phase starts its clock again). True when a plain line
// is due: progress passed another tenth of the total, or, with no total known, another 5 s.
bool advance_progress(phase_progress* line, const char* phase, uint64_t done, uint64_t total,
                      progress_clock::time_point now);

// The boards of one command, a line each on standard error: redrawn in place on a terminal, else a
// plain line as each passes a step. Commands call show_progress from their own threads.
struct progress_display {
    std::mutex lock; // guards everything below
    bool terminal;
    std::vector<std::string> labels; // the boards' paths
    std::vector<phase_progress> lines;
    bool drawn = false;
    progress_clock::time_point last_draw;
};

void open_progress_display(progress_display* display, bool terminal, const std::vector<std::string>& labels);
void show_progress(progress_display* display, size_t board, const char* phase, uint64_t done, uint64_t total);
// Leaves the block as the boards ended.
void close_progress_display(progress_display* display);
