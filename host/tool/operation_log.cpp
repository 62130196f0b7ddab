#include "operation_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "json_text.h"

namespace {

// "2026-12-17T15:04:05.123Z"
std::string utc_time(std::chrono::system_clock::time_point when) {
    auto milliseconds =
        std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
    time_t seconds = time_t(milliseconds / 1000);
    tm parts;
    gmtime_r(&seconds, &parts);
    char text[80];
    snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", parts.tm_year + 1900, parts.tm_mon + 1,
             parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, int(milliseconds % 1000));
    return text;
}

std::string decimal(double value) {
    char text[40];
    snprintf(text, sizeof text, "%.3f", value);
    return text;
}

pelko_status log_error(const operation_log& log, const char* what, std::string* detail) {
    *detail = std::string(what) + " the log " + log.path + ": " + strerror(errno);
    return PELKO_ERROR_FILE;
}

// A run killed inside its write(2) may have left the last line cut (the kernel ends a write to a file
// at a page boundary for a fatal signal): it is ended here, so that the next record starts a line of its
// own and a reader that parses line by line loses the cut line only. Nothing to do where the file cannot
// be read back or is not a regular file.
pelko_status end_cut_line(const operation_log& log, std::string* detail) {
    struct stat info;
    if (fstat(log.fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size == 0) return PELKO_OK;
    int reader = open(log.path.c_str(), O_RDONLY | O_CLOEXEC);
    char last = '\n';
    if (reader >= 0) {
        if (pread(reader, &last, 1, info.st_size - 1) != 1) last = '\n';
        close(reader);
    }
    return last == '\n' || write(log.fd, "\n", 1) == 1 ? PELKO_OK : log_error(log, "writing", detail);
}

} // namespace

std::string operation_record_line(const operation_record& record) {
    double seconds = std::chrono::duration<double>(record.ended - record.started).count();
    double rate = record.write_seconds > 0 ? double(record.bytes_written) / record.write_seconds : 0;
    return "{\"operation\":" + json_string(record.operation) +
           ",\"started\":" + json_string(utc_time(record.started)) +
           ",\"ended\":" + json_string(utc_time(record.ended)) + ",\"path\":" + json_string(record.path) +
           ",\"serial\":" + json_string(record.serial) +
           ",\"board_version\":" + json_string(record.board_version) +
           ",\"image\":" + json_string(record.image_name) +
           ",\"image_size\":" + std::to_string(record.image_size) +
           ",\"image_sha256\":" + json_string(record.image_sha256) +
           ",\"bytes_written\":" + std::to_string(record.bytes_written) +
           ",\"sparse\":" + (record.sparse ? "true" : "false") +
           ",\"mapped_bytes\":" + std::to_string(record.mapped_bytes) +
           ",\"verified_by\":" + (record.verified_by.empty() ? "null" : json_string(record.verified_by)) +
           ",\"verified\":" + (record.verified ? "true" : "false") +
           ",\"result\":" + json_string(pelko_status_name(record.result)) +
           ",\"exit_code\":" + std::to_string(pelko_exit_code(record.result)) +
           ",\"seconds\":" + decimal(seconds) + ",\"write_rate_bytes_per_second\":" + decimal(rate) +
           ",\"detail\":" + json_string(record.detail) + "}\n";
}

pelko_status open_operation_log(const std::string& path, operation_log* log, std::string* detail) {
    log->path = path;
    log->fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (log->fd < 0) return log_error(*log, "opening", detail);
    pelko_status status = end_cut_line(*log, detail);
    if (status != PELKO_OK) close_operation_log(log);
    return status;
}

pelko_status append_operation_record(operation_log* log, const operation_record& record,
                                     std::string* detail) {
    std::string line = operation_record_line(record);
    // One write: a retry after a partial one would let another board's line in between.
    ssize_t put;
    do
        put = write(log->fd, line.data(), line.size());
    while (put < 0 && errno == EINTR);
    if (put < 0) return log_error(*log, "writing", detail);
    if (size_t(put) != line.size()) {
        errno = ENOSPC;
        return log_error(*log, "writing", detail);
    }
    // A pipe or terminal (EINVAL) has nothing to flush.
    return fdatasync(log->fd) == 0 || errno == EINVAL ? PELKO_OK : log_error(*log, "flushing", detail);
}

void close_operation_log(operation_log* log) {
    if (log->fd >= 0) close(log->fd);
    log->fd = -1;
}
