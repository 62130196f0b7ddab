// The few system calls of the tests that POSIX systems and Windows spell differently: pipes and
// environment variables.
#pragma once

// A pipe that passes bytes unchanged: fds[0] reads, fds[1] writes. False on failure.
bool open_pipe(int fds[2]);

// Sets an environment variable of this process; a null value removes it.
void set_environment(const char* name, const char* value);
