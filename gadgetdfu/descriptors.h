// What the board says about itself: the device, configuration, interface and endpoint descriptors,
// the gadgetfs ep0 and endpoint configuration records, the string table and the OS string descriptor.
// Set on the main thread at start-up; read-only afterwards.
#pragma once

#include <linux/usb/ch9.h>

#include <cstddef>
#include <cstdint>

#include "usbstring.h"

enum {
    STRINGID_MANUFACTURER = 1,
    STRINGID_PRODUCT,
    STRINGID_SERIAL,
    STRINGID_CONFIG_HS,
    STRINGID_CONFIG_LS,
    STRINGID_INTERFACE,
    STRINGID_MAX,
};

extern usb_string stringtab[];
extern usb_gadget_strings strings;

extern usb_endpoint_descriptor ep_descriptor_in;
extern usb_endpoint_descriptor ep_descriptor_out;

inline constexpr size_t EP0_CONFIG_RECORD_SIZE = 86;
inline constexpr size_t EP_CONFIG_RECORD_SIZE = 4 + 2 * USB_DT_ENDPOINT_SIZE;
inline constexpr size_t OS_STRING_DESCRIPTOR_SIZE = 18;

extern const uint8_t os_string_descriptor[OS_STRING_DESCRIPTOR_SIZE];

// Fills ep_descriptor_in and ep_descriptor_out.
void init_endpoint_descriptors();

// Makes `text` (held by the caller for the life of the process) the serial number string.
void set_serial_string(const char* text);

// Composes the ep0 configuration record for `product_id` into `out`; returns its length, 86.
size_t compose_ep0_config_record(uint8_t* out, uint16_t product_id);

// Composes the endpoint configuration record of `ep` (tag 1, then its USB_DT_ENDPOINT_SIZE bytes
// twice) into `out`; returns its length, EP_CONFIG_RECORD_SIZE.
size_t compose_ep_config_record(uint8_t* out, const usb_endpoint_descriptor& ep);

// Hands a composed record to a gadgetfs file in its one write. True when all `size` bytes went;
// otherwise logs "Write error" with what the write returned and gives false.
bool write_config_record(int fd, const uint8_t* record, size_t size);
