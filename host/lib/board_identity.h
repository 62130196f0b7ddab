// What the host knows of an attached board before talking to it: where it hangs on the bus and what
// its descriptors say. Every text in it came from the device and is escaped (device_text).
#pragma once

#include <cstdint>
#include <string>

#include "host_status.h"

struct board_record {
    uint8_t bus;
    std::string path; // sysfs form: bus, '-', port numbers joined by '.', e.g. "3-1.2"
    uint16_t product_id;
    std::string speed;   // "high", "full", ...
    pelko_status access; // PELKO_OK when the board could be opened to read its strings
    std::string serial;  // USB serial number string; empty when access failed
    std::string product;
    std::string manufacturer = {};
    uint8_t address = 0;       // bus address: each enumeration gives a new one
    bool other_device = false; // has our ids but not the service link's interface or strings
};
