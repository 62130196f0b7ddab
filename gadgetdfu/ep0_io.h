// The only transfers the daemon makes on the gadgetfs controller file: reading events and finishing
// control requests (reply, stall, ack). Kept in a unit of their own so tests can script them.
#pragma once

#include <sys/types.h>

#include <cstddef>

ssize_t ep0_read(int fd, void* buf, size_t len);
ssize_t ep0_write(int fd, const void* buf, size_t len);
