// pelkodfu -v: a trace of every request and transfer the host library makes, one line each on
// standard error. Owns the process-wide trace level (0 off, 1 requests and transfers, 2 libusb's own
// messages as well), set once before any board is opened.
#pragma once

#include <cstdio>

void set_trace_level(int level);
int trace_level();

// MinGW's printf checks follow Microsoft's C library unless told that its standard one formats.
#ifdef __MINGW_PRINTF_FORMAT
#define PELKO_PRINTF_FORMAT __MINGW_PRINTF_FORMAT
#else
#define PELKO_PRINTF_FORMAT printf
#endif

// One line "pelkodfu: WHO: TEXT" on standard error, when tracing; printf-style text.
void trace(const char* who, const char* format, ...) __attribute__((format(PELKO_PRINTF_FORMAT, 2, 3)));
