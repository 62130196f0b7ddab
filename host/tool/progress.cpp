#include "progress.h"

#include <cstdio>

#include "human_units.h"

std::string format_progress(const transfer_progress& progress, unsigned bar_width) {
    std::string line;
    bool known = progress.total > 0;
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
        line += "  ETA " + format_duration(rate > 0 ? double(progress.total - done) / rate : -1);
    }
    return line;
}

bool advance_progress(phase_progress* line, const char* phase, uint64_t done, uint64_t total,
                      progress_clock::time_point now) {
    if (line->phase != phase) {
        line->phase = phase;
        line->phase_start = now;
        line->last_printed_step = -1;
    }
    line->progress = {done, total, std::chrono::duration<double>(now - line->phase_start).count()};
    int step = total > 0 ? int(done * 10 / total) : int(line->progress.seconds / 5);
    if (step == line->last_printed_step) return false;
    line->last_printed_step = step;
    return true;
}

namespace {

std::string line_text(const std::string& label, const phase_progress& line, bool terminal) {
    return label + " " + line.phase + ": " + format_progress(line.progress, terminal ? 30 : 0);
}

// Redraws the block of lines in place: the cursor goes back up over the block drawn last time.
void draw_terminal(progress_display* display) {
    std::string text;
    if (display->drawn) text += "\x1b[" + std::to_string(display->lines.size()) + "A";
    for (size_t i = 0; i < display->lines.size(); ++i) {
        const phase_progress& line = display->lines[i];
        const std::string& label = display->labels[i];
        text += "\r\x1b[K" + (line.phase.empty() ? label + " waiting" : line_text(label, line, true)) + "\n";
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
    bool plain_due = advance_progress(&line, phase, done, total, now);
    if (!display->terminal) {
        if (plain_due) fprintf(stderr, "%s\n", line_text(display->labels[board], line, false).c_str());
        return;
    }
    bool finished = total > 0 && done >= total;
    if (finished || now - display->last_draw >= PROGRESS_REDRAW_PERIOD) draw_terminal(display);
}

void close_progress_display(progress_display* display) {
    std::lock_guard<std::mutex> guard(display->lock);
    if (display->terminal && display->drawn) draw_terminal(display);
}
