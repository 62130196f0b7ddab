// Runs one of the board's tools through the system shell with a time limit and collects its standard
// output. The tool runs in a process group of its own, which the call owns until it returns: at the
// limit the whole group (the shell and all it started) is killed, and the shell is always reaped.
#pragma once

#include <sys/types.h>

#include <cstddef>

// Runs `command_line` with "/bin/sh -c" and reads its standard output until it ends and the shell has
// exited. The first `capacity` bytes go to `output`; the rest is read and dropped. Returns the number
// of bytes stored, or -1 when the command could not be started or had not ended within `limit_ms`.
ssize_t run_bounded_command(const char* command_line, int limit_ms, char* output, size_t capacity);
