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
