/*
 * Turns transfer counters into one line of terminal text, with a bar, percentage and time left
 * only when the total is known.
 */
#include "progress.h"

#include <cstdio>

#include "board_info.h"

std::string format_duration(double seconds) {
    // The negated test also catches NaN, which fails the comparison; 359999 s is 99:59:59, the
    // longest time shown.
    if (!(seconds >= 0) || seconds > 359999) return "--:--";
    // Rounds to the nearest second: 3725.4 becomes 3725 and prints as 1:02:05.
    unsigned whole = unsigned(seconds + 0.5);
    char text[32];
    if (whole >= 3600)
        snprintf(text, sizeof text, "%u:%02u:%02u", whole / 3600, whole / 60 % 60, whole % 60);
    else
        snprintf(text, sizeof text, "%u:%02u", whole / 60, whole % 60);
    return text;
}

std::string format_rate(uint64_t bytes, double seconds) {
    if (seconds <= 0 || bytes == 0) return "-";
    return human_bytes(uint64_t(double(bytes) / seconds)) + "/s";
}

std::string format_progress(const transfer_progress& progress, unsigned bar_width) {
    std::string line;
    bool known = progress.total > 0;
    // Clamping done to the total keeps the bar's width subtraction and the ETA's total - done from
    // wrapping around.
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
        // With no rate yet, -1 is passed so that format_duration gives its placeholder.
        line += "  ETA " + format_duration(rate > 0 ? double(progress.total - done) / rate : -1);
    }
    return line;
}
