#include "ep0_io.h"

#include <unistd.h>

ssize_t ep0_read(int fd, void* buf, size_t len) { return read(fd, buf, len); }

ssize_t ep0_write(int fd, const void* buf, size_t len) { return write(fd, buf, len); }
