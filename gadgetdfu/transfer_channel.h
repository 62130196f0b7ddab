// The firmware channel that the main thread and the two bulk workers share: the worker control record,
// one published image descriptor per direction, the download's length and count, and write_all, the
// retrying write both workers send their data with. Owns those process-wide records.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

// The endpoint files are opened, reset and closed by the workers unit on the main thread; a worker uses
// one only between enter_endpoint_io and leave_endpoint_io, so none is closed under a transfer.
struct io_thread_args {
    std::atomic<uint32_t> stop; // nonzero: the workers end their run and park
    std::atomic<int> fd_in;     // bulk IN endpoint file (the download worker writes to it)
    std::atomic<int> fd_out;    // bulk OUT endpoint file (the upload worker reads from it)
};

extern io_thread_args thread_args;

// A descriptor greater than 0 is an open transfer; 0 or less is none. fdRFirmware is stored with
// release and loaded with acquire: a worker that sees a new download also sees its readSize and its
// totalBytesRead of 0.
extern std::atomic<int> fdFirmware;
extern std::atomic<int> fdRFirmware;
extern std::atomic<uint64_t> readSize;       // 0: the whole image
extern std::atomic<uint64_t> totalBytesRead; // bytes read from the image in the current download

// The alignment of the workers' buffers: a page on every board this runs on.
inline constexpr size_t PAGE_SIZE_ALIGNMENT = 4096;

// The pause between two failed attempts of write_all (200 ms); tests shorten it.
extern useconds_t write_retry_pause_us;

// Writes `length` bytes, retrying failed writes (101 failures at most). Returns `length`, 0 for a
// length of 0 or less, or -1 when it gives up. An interrupted write or pause, or a failure while stop
// is raised, gives up at once: the daemon interrupts a worker only to stop or pause it, or to take
// its transfer away. So does a storage that is full or refuses the data for good (ENOSPC, EDQUOT,
// EFBIG, EROFS): no retry can cure it.
ssize_t write_all(int fd, const uint8_t* buffer, ssize_t length, const char* description);
// One attempt of write_all, with its two progress lines: the count written or -1 (errno kept).
ssize_t write_once(int fd, const uint8_t* buffer, ssize_t length, const char* description);
