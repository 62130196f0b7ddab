// Writing a whole buffer to a file descriptor: write(2) may take less than it is given, and a signal
// may interrupt it before it takes anything; both go on until every byte is written.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host_status.h"

// PELKO_ERROR_FILE, with errno telling why, when a write fails.
pelko_status write_whole(int fd, const uint8_t* bytes, size_t length);
