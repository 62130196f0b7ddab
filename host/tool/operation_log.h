// The --log record: one JSON line per board per operation, appended to a file shared by every board
// and every run. Each line goes out in a single write(2) on an O_APPEND descriptor and is flushed to
// the disk before the next, so lines from parallel boards never interleave. A run killed inside that
// write can leave its line cut at a page boundary: the next run ends it before its own lines. An
// operation_log owns its descriptor.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "host_status.h"

struct operation_record {
    std::string operation; // "write", "verify"
    std::chrono::system_clock::time_point started, ended;
    std::string path, serial, board_version; // the board; device texts escaped already (device_text)
    std::string image_name, image_sha256;
    uint64_t image_size;
    uint64_t bytes_written;
    double write_seconds; // the upload alone: the rate is bytes_written over this
    bool verified;        // the verification matched the image
    pelko_status result;
    std::string detail; // what went wrong ("interrupted, image incomplete"), empty when result is ok
    std::string verified_by = {}; // "board_digest", "readback"; empty when no verification ran
    bool sparse = false;          // only the image's mapped extents were written (a sparse upload)
    uint64_t mapped_bytes = 0;    // the bytes the upload carried: the extents' when sparse, else the image
};

// The record as one line of JSON, newline included.
std::string operation_record_line(const operation_record& record);

struct operation_log {
    int fd;
    std::string path;
};

// Opens (creates) the log for appending; a last line that a killed run left cut is ended first.
pelko_status open_operation_log(const std::string& path, operation_log* log, std::string* detail);
// Appends one line as a single write and flushes it. Safe from several threads at once.
pelko_status append_operation_record(operation_log* log, const operation_record& record, std::string* detail);
void close_operation_log(operation_log* log);
