/*
 * Wraps pipe creation and environment changes, with the Windows or the POSIX definitions chosen at
 * compile time.
 */
#include "test_system.h"

#include <cstdlib>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>

bool open_pipe(int fds[2]) {
    // _O_BINARY keeps the C runtime from translating line ends.
    return _pipe(fds, 1 << 16, _O_BINARY) == 0;
}

void set_environment(const char* name, const char* value) {
    // An empty value removes the variable on Windows.
    _putenv_s(name, value ? value : "");
}
#else
#include <unistd.h>

bool open_pipe(int fds[2]) {
    return pipe(fds) == 0;
}

void set_environment(const char* name, const char* value) {
    if (value)
        setenv(name, value, 1);
    else
        unsetenv(name);
}
#endif
