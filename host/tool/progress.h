// Progress of a bulk transfer as text: a bar with bytes, rate and time left for a terminal, or a
// plain line for logs. Formatting only; progress_display in pelkodfu decides when to print.
#pragma once

#include <cstdint>
#include <string>

struct transfer_progress {
    uint64_t done;
    uint64_t total; // 0: not known (a whole-image read)
    double seconds; // since the transfer started
};

// "[#####-----]  50%  12.0 MiB / 24.0 MiB  4.00 MiB/s  ETA 0:03"; without a known total the bar
// and ETA are left out. bar_width 0 leaves the bar out.
std::string format_progress(const transfer_progress& progress, unsigned bar_width);
