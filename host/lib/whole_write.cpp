/*
 * Loops over write(2), moving the pointer and the remaining count together after each partial
 * write, so a zero length returns PELKO_OK without a call.
 */
#include "whole_write.h"

#include <unistd.h>

#include <cerrno>

pelko_status write_whole(int fd, const uint8_t* bytes, size_t length) {
    while (length > 0) {
        ssize_t put = write(fd, bytes, length);
        if (put < 0 && errno == EINTR) continue;
        if (put < 0) return PELKO_ERROR_FILE;
        bytes += put;
        length -= size_t(put);
    }
    return PELKO_OK;
}
