#include "operation_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform.h"

namespace {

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
    int reader = platform_open_read(log.path);
    char last = '\n';
    if (reader >= 0) {
        if (platform_read_at(reader, &last, 1, uint64_t(info.st_size - 1)) != 1) last = '\n';
        close(reader);
    }
    return last == '\n' || write(log.fd, "\n", 1) == 1 ? PELKO_OK : log_error(log, "writing", detail);
}

} // namespace

pelko_status open_operation_log(const std::string& path, operation_log* log, std::string* detail) {
    log->path = path;
    log->fd = platform_open_write(path, true);
    if (log->fd < 0) return log_error(*log, "opening", detail);
    pelko_status status = end_cut_line(*log, detail);
    if (status != PELKO_OK) close_operation_log(log);
    return status;
}

pelko_status append_log_line(operation_log* log, const std::string& line, std::string* detail) {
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
    return platform_flush(log->fd) ? PELKO_OK : log_error(*log, "flushing", detail);
}

void close_operation_log(operation_log* log) {
    if (log->fd >= 0) close(log->fd);
    log->fd = -1;
}
