/*
 * Turns byte counts into progress lines and keeps one line per board on standard error. A board's
 * thread enters through show_progress, which holds the display's lock while advance_progress
 * updates that board's entry and the new state is printed or drawn. A terminal gets the whole
 * block redrawn from the stored entries, other outputs a plain line per step.
 * open_progress_display fills the display without the lock, so it has to run before a thread
 * reports.
 */
#include "progress.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "human_units.h"
#include "interruption.h"
#include "platform.h"

std::string format_progress(const transfer_progress& progress, unsigned bar_width) {
    std::string line;
    bool known = progress.total > 0;
    // A count past the total is held to it: otherwise the empty part of the bar and the bytes
    // left, both unsigned, would wrap below zero.
    uint64_t done = known && progress.done > progress.total ? progress.total : progress.done;
    if (known) {
        unsigned percent = unsigned(done * 100 / progress.total);
        if (bar_width > 0) {
            unsigned filled = unsigned(done * bar_width / progress.total);
            line = "[" + std::string(filled, '#') + std::string(bar_width - filled, '-') + "] ";
        }
        char text[8];
        snprintf(text, sizeof text, "%3u%%", percent);
        line += text;
        line += "  " + human_bytes(done) + " / " + human_bytes(progress.total);
    } else {
        line = human_bytes(done);
    }
    line += "  " + format_rate(done, progress.seconds);
    if (known) {
        double rate = progress.seconds > 0 ? double(done) / progress.seconds : 0;
        // With no rate yet, -1 goes to format_duration in place of a division by zero. 12 MiB of
        // 24 done in 3 s is 4 MiB/s, so 3 s are left.
        line += "  ETA " + format_duration(rate > 0 ? double(progress.total - done) / rate : -1);
    }
    return line;
}

std::string fit_line(const std::string& text, unsigned columns) {
    size_t room = columns > 1 ? columns - 1 : 0;
    return text.size() > room ? text.substr(0, room) : text;
}

std::string fit_progress_line(const std::string& head, const transfer_progress& progress, unsigned columns) {
    constexpr size_t smallest_bar = 5, largest_bar = 50;
    size_t rest = head.size() + 1 + format_progress(progress, 0).size() + 3; // "[" "]" " "
    // The comparison comes first because the subtraction is unsigned. With 80 columns and a rest
    // of 61, room is 18 and the line ends at 79; with 66 columns room is 4, under the smallest
    // bar, so the bar is dropped.
    size_t room = columns > rest + 1 ? columns - 1 - rest : 0;
    unsigned bar = room < smallest_bar ? 0 : unsigned(std::min(room, largest_bar));
    return fit_line(head + " " + format_progress(progress, bar), columns);
}

bool live_terminal(int fd) {
    return platform_terminal_takes_cursor_movement(fd);
}

unsigned terminal_columns(int fd) {
    unsigned columns = platform_terminal_columns(fd);
    return columns > 0 ? columns : 80;
}

bool advance_progress(phase_progress* line, const char* phase, uint64_t done, uint64_t total,
                      progress_clock::time_point now) {
    if (line->phase != phase) {
        line->phase = phase;
        line->phase_start = now;
        // -1 matches no step, so a new phase has a line due at once, even at 0 bytes.
        line->last_printed_step = -1;
    }
    line->progress = {done, total, std::chrono::duration<double>(now - line->phase_start).count()};
    int step = total > 0 ? int(done * 10 / total) : int(line->progress.seconds / 5);
    if (step == line->last_printed_step) return false;
    line->last_printed_step = step;
    return true;
}

namespace {

// A plain line (columns 0) or one fitted to a terminal of columns.
std::string line_text(const std::string& label, const phase_progress& line, unsigned columns) {
    std::string head = label + " " + line.phase + ":";
    return columns == 0 ? head + " " + format_progress(line.progress, 0)
                        : fit_progress_line(head, line.progress, columns);
}

// Redraws the block of lines in place: the cursor goes back up over the block drawn last time.
void draw_terminal(progress_display* display) {
    std::string text;
    unsigned columns = terminal_columns(STDERR_FILENO);
    // Goes up one row per board, which is right only while each line takes one row: this is why
    // the lines are kept short of the last column.
    if (display->drawn) text += "\x1b[" + std::to_string(display->lines.size()) + "A";
    for (size_t i = 0; i < display->lines.size(); ++i) {
        const phase_progress& line = display->lines[i];
        const std::string& label = display->labels[i];
        text +=
            "\r\x1b[K" +
            (line.phase.empty() ? fit_line(label + " waiting", columns) : line_text(label, line, columns)) +
            "\n";
    }
    fputs(text.c_str(), stderr);
    display->drawn = true;
    display->last_draw = progress_clock::now();
}

} // namespace

void open_progress_display(progress_display* display, bool terminal, const std::vector<std::string>& labels) {
    display->terminal = terminal;
    display->labels = labels;
    display->lines.assign(labels.size(), no_progress_yet);
}

void show_progress(progress_display* display, size_t board, const char* phase, uint64_t done,
                   uint64_t total) {
    std::lock_guard<std::mutex> guard(display->lock);
    phase_progress& line = display->lines[board];
    auto now = progress_clock::now();
    // Runs for a terminal too, since it is what stores the progress that draw_terminal reads.
    bool plain_due = advance_progress(&line, phase, done, total, now);
    if (!display->terminal) {
        if (plain_due) fprintf(stderr, "%s\n", line_text(display->labels[board], line, 0).c_str());
        return;
    }
    bool finished = total > 0 && done >= total;
    if (take_terminal_resize() || finished || now - display->last_draw >= PROGRESS_REDRAW_PERIOD)
        draw_terminal(display);
}

void close_progress_display(progress_display* display) {
    std::lock_guard<std::mutex> guard(display->lock);
    // Draws the last state, which the redraw period may have held back; a display that never drew,
    // as with --quiet, leaves nothing.
    if (display->terminal && display->drawn) draw_terminal(display);
}
