// Device probes: flash size, eMMC health registers, bridge serial and LED ring. Each fills a buffer
// of its caller and reports failures only inside it; commands run through the shell, each within a time
// limit, and a command that runs past it fails as one that cannot start.
#pragma once

#include <cstddef>
#include <cstdint>

// `buff`: 20 bytes, zeroed by the caller. Size in bytes, "-1" (cannot open) or "-2" (size query failed).
void get_eMMC_size(char* buff);

// The size of the flash that the open image `image` lives on, in `*size`: the image's own when it is a
// block device; for a regular file, the card's (board_paths.mmc_device), the flash the image is meant
// for. 0, or the errno of the failed open or size query.
int image_flash_size(int image, uint64_t* size);

// `buffer`: the 508-byte payload area. Writes the health text and its NUL, never past 508 bytes;
// returns the text length plus one.
size_t get_eMMC_properties(char* buffer);

// `buffer`: at least 35 bytes, zeroed by the caller. Up to 35 raw bytes of the bridge's serial.
void read_serial(char* buffer);

// Runs the LED ring animation `led_command`; the first `size` bytes of its output go to `result`.
void set_led_ring(const char* led_command, char* result, int size);
