// Placeholder until the transfer channel lands.
#include "transfer_channel.h"

io_thread_args thread_args;
std::atomic<int> fdFirmware;
std::atomic<int> fdRFirmware;
std::atomic<uint64_t> readSize;
std::atomic<uint64_t> totalBytesRead;

ssize_t write_all(int, const uint8_t*, ssize_t, const char*) { return -1; }
void open_upload() {}
void open_download(uint64_t) {}
