// Sizes, rates and durations as people read them, for progress lines and reports.
#pragma once

#include <cstdint>
#include <string>

// 1536 -> "1.50 KiB"; below 1 KiB "N B".
std::string human_bytes(uint64_t bytes);
// "5.12 MiB/s"; "-" until there is a rate.
std::string format_rate(uint64_t bytes, double seconds);
// "1:05", "1:02:03"; "--:--" for a negative or unknown time.
std::string format_duration(double seconds);
