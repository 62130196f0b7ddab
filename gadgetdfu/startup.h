// Start-up of the daemon: the SoC serial, the choice of controller file and product id, and the
// registration of the device with gadgetfs, after which the event loop takes over.
#pragma once

#include <cstdint>

// The SoC serial, up to 16 characters and a NUL; its last 8 are the USB serial number string.
extern char sernum[17];

// Reads the SoC serial from board_paths.cpuinfo into `serial` (17 bytes, NUL-terminated): the value
// of the first "Serial\t\t: " line, up to its line break, trailing blanks dropped, at most 16
// characters. 0 on success; -1 after logging when the file does not open or has no such line.
int GrabSocSerial(char* serial);

// The USB serial number text within `serial`: its last 8 characters, or all of a shorter one.
const char* usb_serial_text(const char* serial);

// Opens the first controller file that opens; stores the product id it implies. Returns the descriptor
// (greater than 0), or -1 after logging both paths and the gadgetfs hint.
int open_controller(uint16_t* product_id);

// The whole program: start-up, registration, event loop. Returns the exit status (1, 2 or 255).
int run_gadget();
