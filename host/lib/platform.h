// What differs between the systems the host tool runs on (Linux, other POSIX systems such as macOS,
// Windows), behind one set of calls: files opened for images and logs, the spool file of a prepared
// image, durable log appends, terminals and binary standard streams, Ctrl-C and its kin, where boards
// are seen arriving, and what libusb's failures mean there. Each system has its own file of this unit.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "host_status.h"

// What tells that a file changed under the tool: its size and its change and modification times, to
// the finest step the system keeps.
struct file_stamp {
    uint64_t size = 0;
    int64_t changed_ns = 0, modified_ns = 0; // since the epoch
    bool operator==(const file_stamp&) const = default;
};
// The stamp of the file open as fd: false with errno on failure.
bool platform_file_stamp(int fd, file_stamp* stamp);

// Opens path for reading, or for writing (created with mode 0644, truncated or, with append, appended
// to), in binary mode and not inherited by other programs. -1 with errno on failure.
int platform_open_read(const std::string& path);
int platform_open_write(const std::string& path, bool append);

// A new empty file for reading and writing that goes away with its descriptor however the run ends,
// in $TMPDIR (Windows: the user's temporary directory). -1 with errno on failure, *directory names
// the directory either way.
int platform_open_spool(std::string* directory);

// Reads up to length bytes at offset without moving the file's position, so that threads can share
// the descriptor. The count, 0 at the end, -1 with errno on failure.
ssize_t platform_read_at(int fd, void* buffer, size_t length, uint64_t offset);

// Makes what was written to fd durable on the storage (a pipe or terminal has nothing to flush): false
// with errno on failure.
bool platform_flush(int fd);

// True when fd is an interactive terminal (Windows: a console).
bool platform_is_terminal(int fd);
// True when the terminal at fd takes cursor movement: TERM set and not "dumb" (Windows: a console
// that takes the terminal sequences, switched on here).
bool platform_terminal_takes_cursor_movement(int fd);
// The terminal's width in columns, 0 when it does not say.
unsigned platform_terminal_columns(int fd);
// Passes standard input or output (fd 0 or 1) through byte for byte (Windows translates line ends).
void platform_binary_stream(int fd);

// From now on every Ctrl-C calls on_stop(SIGINT) and every request to end the process (SIGTERM;
// Windows: Ctrl-Break, closing the console) calls on_stop(SIGTERM). on_stop runs where a signal
// handler runs: it may only use lock-free atomics and platform_exit_at_once.
void platform_catch_interruptions(void (*on_stop)(int signal));
// Writes message to standard error and ends the process with exit_code at once, as a signal handler
// may (no buffers flushed, no destructors run).
[[noreturn]] void platform_exit_at_once(const char* message, int exit_code);

// Where the data region at or after `at` starts (to_data) or ends (to a hole) in a sparse file, as
// lseek's SEEK_DATA and SEEK_HOLE; -1 with errno ENXIO when only a hole is left. Where files have no
// holes to tell (Windows here) the whole file is data.
int64_t platform_seek_region(int fd, int64_t at, bool to_data);

// This computer's name, empty when it cannot be had.
std::string platform_host_name();

// Sends one entry of "NAME=value" fields to the systemd journal: false with the reason in *failure
// where that fails or there is no journal (every system but Linux).
bool platform_journal_send(std::vector<std::string> fields, std::string* failure);
// Whether a journal takes entries here, asked before any is sent (sending to a journal that is not
// running loses the entry without a word): false with the reason in *failure. socket_path: the
// journal's socket, for tests; nullptr for the system's.
bool platform_journal_ready(std::string* failure, const char* socket_path = nullptr);

// From now on a resized terminal calls on_resize (SIGWINCH; nothing on Windows, where the width is
// asked at every redraw anyway). on_resize may only store to a lock-free atomic.
void platform_catch_resizes(void (*on_resize)(int signal));

// The directory of the kernel's USB devices that board arrival scans (Linux: sysfs), or an empty
// string where there is none and libusb lists the devices.
std::string platform_usb_device_directory();

// A libusb failure in the meaning it has on Linux: where another program's claim on a board is
// reported as an access error, it becomes LIBUSB_ERROR_BUSY; where a board without a driver cannot be
// opened, LIBUSB_ERROR_ACCESS.
int platform_usb_error(int libusb_error);
// What the operator does about PELKO_ERROR_PERMISSION or PELKO_ERROR_BUSY where that differs from
// Linux, else nullptr.
const char* platform_access_sentence(pelko_status status);
