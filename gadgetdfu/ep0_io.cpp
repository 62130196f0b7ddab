#include "ep0_io.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

static constexpr useconds_t DATA_STAGE_POLL_US = 1000;

short ep0_poll(int fd, short events) {
    pollfd ready = {fd, events, 0};
    // SIGTERM, blocked everywhere else, is taken here alone: it ends the wait, and the loop then ends.
    sigset_t mask;
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    sigdelset(&mask, SIGTERM);
    return ppoll(&ready, 1, nullptr, &mask) > 0 ? ready.revents : 0;
}

ssize_t ep0_read(int fd, void* buf, size_t len) {
    return read(fd, buf, len);
}

ssize_t ep0_write(int fd, const void* buf, size_t len) {
    return write(fd, buf, len);
}

// The controller file is non-blocking, and gadgetfs reports no readiness for a data stage: a data
// stage that has not arrived reads as EAGAIN, so it is tried again until the wait is over. A host
// that sends it at all sends it right behind the SETUP packet.
ssize_t ep0_read_data(int fd, void* buf, size_t len) {
    for (int waited_us = 0;; waited_us += DATA_STAGE_POLL_US) {
        ssize_t n = read(fd, buf, len);
        if (n >= 0 || errno != EAGAIN) return n;
        if (waited_us >= EP0_DATA_STAGE_WAIT_MS * 1000) break;
        usleep(DATA_STAGE_POLL_US);
    }
    errno = ETIMEDOUT;
    return -1;
}
