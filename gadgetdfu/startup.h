// Start-up of the daemon: the SoC serial, the choice of controller file and product id, and the
// registration of the device with gadgetfs, after which the event loop takes over.
#pragma once

#include <cstdint>

// The SoC serial, 16 characters and a NUL; its last 8 are the USB serial number string.
extern char sernum[17];

// Reads the SoC serial from board_paths.cpuinfo into `serial` (17 bytes). 0 on success, -1 otherwise.
int GrabSocSerial(char* serial);

// Opens the first controller file that opens; stores the product id it implies. Returns the descriptor
// (greater than 0) or -1.
int open_controller(uint16_t* product_id);

// The whole program: start-up, registration, event loop. Returns the exit status (1, 2 or 255).
int run_gadget();
