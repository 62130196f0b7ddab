#include "trace.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace {
std::atomic<int> level{0};
} // namespace

void set_trace_level(int value) {
    level = value;
}

int trace_level() {
    return level;
}

void trace(const char* who, const char* format, ...) {
    if (level < 1) return;
    char text[512];
    va_list arguments;
    va_start(arguments, format);
    vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    // One write per line, so the lines of boards serviced in parallel do not interleave.
    fprintf(stderr, "pelkodfu: %s: %s\n", who, text);
}
