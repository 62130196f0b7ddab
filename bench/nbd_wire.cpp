#include "nbd_wire.h"

#include <sys/socket.h>
#include <unistd.h>

bool nbd_read_all(int fd, void* buffer, size_t length) {
    auto* at = static_cast<uint8_t*>(buffer);
    while (length > 0) {
        const ssize_t n = read(fd, at, length);
        if (n <= 0) return false; // EINTR as well: the server is asked to stop
        at += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

bool nbd_write_all(int fd, const void* buffer, size_t length) {
    const auto* at = static_cast<const uint8_t*>(buffer);
    while (length > 0) {
        // A peer that has gone is a failed write, not a SIGPIPE.
        const ssize_t n = send(fd, at, length, MSG_NOSIGNAL);
        if (n <= 0) return false;
        at += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}
