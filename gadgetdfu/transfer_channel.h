// The state that the main thread and the two bulk workers share: the worker control record, the
// firmware channel (one published image descriptor per direction, the download's length and count),
// and the hand-over rules that keep each image descriptor in the hands of one thread at a time.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>

struct io_thread_args {
    std::atomic<uint32_t> stop; // nonzero: the workers leave at the top of their next pass
    std::atomic<int> fd_in;     // bulk IN endpoint file (the download worker writes to it)
    std::atomic<int> fd_out;    // bulk OUT endpoint file (the upload worker reads from it)
};

extern io_thread_args thread_args;

// The firmware channel. A descriptor greater than 0 is an open transfer; 0 or less is none.
extern std::atomic<int> fdFirmware;
extern std::atomic<int> fdRFirmware;
extern std::atomic<uint64_t> readSize;       // 0: the whole image
extern std::atomic<uint64_t> totalBytesRead; // bytes read from the image in the current download

// Writes `length` bytes, retrying failed writes (101 failures at most, 200 ms apart). Returns
// `length`, 0 for a length of 0 or less, or -1 when it gives up.
ssize_t write_all(int fd, const uint8_t* buffer, ssize_t length, const char* description);

// Main thread, ORLIX_WRITE_FIRMWARE: replaces a published upload (with its log line), opens the image
// for writing at position 0 and publishes the result in fdFirmware.
void open_upload();

// Main thread, ORLIX_READ_FIRMWARE: replaces a published download, opens the image for reading and
// publishes totalBytesRead = 0, readSize = `length`, then fdRFirmware, with their log lines.
void open_download(uint64_t length);
