#include "transfer_channel.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

io_thread_args thread_args;
std::atomic<int> fdFirmware;
std::atomic<int> fdRFirmware;
std::atomic<uint64_t> readSize;
std::atomic<uint64_t> totalBytesRead;

useconds_t write_retry_pause_us = 200000;

static constexpr int WRITE_RETRIES = 100; // failures followed by a pause; the next one gives up

// A failure that no later attempt can cure: the storage is full, or will not take the data at all.
// Retrying it only keeps the host's transfer waiting while nothing can be stored.
static bool lasting_failure(int write_errno) {
    return write_errno == ENOSPC || write_errno == EDQUOT || write_errno == EFBIG || write_errno == EROFS;
}

ssize_t write_once(int fd, const uint8_t* buffer, ssize_t length, const char* description) {
    printf("write_all %s to_write: %d\n", description, static_cast<int>(length));
    ssize_t bytesWritten = write(fd, buffer, static_cast<size_t>(length));
    int write_errno = errno;
    printf("write_all %s bytesWritten: %d\n", description, static_cast<int>(bytesWritten));
    errno = write_errno;
    return bytesWritten;
}

ssize_t write_all(int fd, const uint8_t* buffer, ssize_t length, const char* description) {
    if (length <= 0) return 0;
    ssize_t totalBytesWritten = 0;
    int attempts = 0;
    while (totalBytesWritten < length) {
        ssize_t bytesWritten =
            write_once(fd, buffer + totalBytesWritten, length - totalBytesWritten, description);
        int write_errno = errno;
        if (bytesWritten == -1) {
            perror("write error");
            if (write_errno == EINTR || lasting_failure(write_errno) || thread_args.stop.load()) return -1;
            if (++attempts > WRITE_RETRIES) return -1;
            if (usleep(write_retry_pause_us) != 0) return -1;
            continue;
        }
        totalBytesWritten += bytesWritten;
    }
    return totalBytesWritten;
}
