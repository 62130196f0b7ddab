// Whether a USB device with our vendor and product ids is a board running the service link: other
// devices share those ids, and no request beyond reading descriptors may go to them. The decision is
// made here on what the device's descriptors say, so it is tested without a device.
#pragma once

#include <cstdint>
#include <string>

#include <libusb.h>

// Our vendor id and one of the board's product ids (one per USB controller the daemon may run on).
bool has_board_ids(uint16_t vendor_id, uint16_t product_id);

// The interfaces of the device's configuration as far as the service link cares.
struct device_shape {
    unsigned vendor_interfaces; // vendor-class interfaces
    bool bulk_in;               // the vendor-class interface has bulk endpoint 0x81
    bool bulk_out;              // ... and bulk endpoint 0x01
};

// The shape of a configuration as the host keeps it, and the number of its vendor-class interface
// in *interface_number (-1: none). Interfaces are counted, not their alternate settings: an
// interface with a second setting is still one interface.
device_shape config_shape(const libusb_config_descriptor& config, int* interface_number);

// One vendor-class interface with bulk 0x81 and 0x01: worth reading its strings.
bool has_service_link_shape(const device_shape& shape);
// The manufacturer and product strings (escaped, as device_text gives them) that the daemon presents.
bool has_service_link_strings(const std::string& manufacturer, const std::string& product);
