/*
 * Formats sizes, durations and transfer rates as short text; rates reuse the size format.
 */
#include "human_units.h"

#include <cstdio>

std::string human_bytes(uint64_t bytes) {
    static const char* const units[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    if (bytes < 1024) return std::to_string(bytes) + " B";
    double value = double(bytes);
    size_t unit = 0;
    while (value >= 1024 && unit + 1 < sizeof units / sizeof units[0]) {
        value /= 1024;
        ++unit;
    }
    char text[32];
    // Fewer decimals as the value grows: 200000 bytes is 195.3 KiB and prints as 195 KiB.
    snprintf(text, sizeof text,
             value < 10    ? "%.2f %s"
             : value < 100 ? "%.1f %s"
                           : "%.0f %s",
             value, units[unit]);
    return text;
}

std::string format_duration(double seconds) {
    // The negated test also catches NaN, and the upper limit is 99:59:59.
    if (!(seconds >= 0) || seconds > 359999) return "--:--";
    // Rounding before the split lets 59.6 seconds become 1:00 rather than 0:60.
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
