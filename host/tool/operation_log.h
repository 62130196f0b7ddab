// The --log file: one JSON line per board per operation (the record of run_record), appended to a file shared
// by every board and every run. Each line goes out in a single write(2) on an O_APPEND descriptor and is
// flushed to the disk before the next, so lines from parallel boards never interleave. A run killed inside
// that write can leave its line cut at a page boundary: the next run ends it before its own lines. An
// operation_log owns its descriptor.
#pragma once

#include <string>

#include "host_status.h"

struct operation_log {
    int fd;
    std::string path;
};

// Opens (creates) the log for appending; a last line that a killed run left cut is ended first.
pelko_status open_operation_log(const std::string& path, operation_log* log, std::string* detail);
// Appends one line (the record's JSON and a newline) as a single write and flushes it. Safe from
// several threads at once.
pelko_status append_log_line(operation_log* log, const std::string& line, std::string* detail);
void close_operation_log(operation_log* log);
