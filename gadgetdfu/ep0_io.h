// The only transfers the daemon makes on the gadgetfs controller file: waiting for it, reading
// events, taking a request's data stage and finishing control requests (reply, stall, ack). Kept in
// a unit of their own so tests and the fuzz target can script them.
#pragma once

#include <sys/types.h>

#include <cstddef>

// Waits without time-out until the controller file reports one of `events` (poll(2) bits, POLLHUP
// and POLLERR always); returns the bits reported, 0 when the wait itself failed or SIGTERM came.
short ep0_poll(int fd, short events);
ssize_t ep0_read(int fd, void* buf, size_t len);
ssize_t ep0_write(int fd, const void* buf, size_t len);
// Reads the data stage of the host-to-device request in hand (up to `len` bytes), waiting for it
// at most EP0_DATA_STAGE_WAIT_MS. -1 with errno set when it did not come (ETIMEDOUT after the wait).
ssize_t ep0_read_data(int fd, void* buf, size_t len);

inline constexpr int EP0_DATA_STAGE_WAIT_MS = 1000;
