/*
 * Compares a device's ids, interface shape and strings with the protocol's constants, sending no
 * request itself. config_shape reduces a configuration to a device_shape, which
 * has_service_link_shape then judges. The strings are compared separately, on text the caller has
 * already read.
 */
#include "service_link_identity.h"

#include "pelko_protocol.h"

bool has_board_ids(uint16_t vendor_id, uint16_t product_id) {
    return vendor_id == PELKO_VENDOR_ID &&
           (product_id == PELKO_PRODUCT_ID_1000480000 || product_id == PELKO_PRODUCT_ID_FE980000);
}

device_shape config_shape(const libusb_config_descriptor& config, int* interface_number) {
    device_shape shape{0, false, false};
    *interface_number = -1;
    for (int i = 0; i < config.bNumInterfaces; ++i) {
        bool vendor = false;
        for (int a = 0; a < config.interface[i].num_altsetting; ++a) {
            const libusb_interface_descriptor& setting = config.interface[i].altsetting[a];
            if (setting.bInterfaceClass != PELKO_INTERFACE_CLASS) continue;
            vendor = true;
            *interface_number = setting.bInterfaceNumber;
            for (int e = 0; e < setting.bNumEndpoints; ++e) {
                const libusb_endpoint_descriptor& endpoint = setting.endpoint[e];
                // The low two bits of bmAttributes hold the transfer type, so the other bits are
                // masked off first.
                bool bulk = (endpoint.bmAttributes & 0x03) == LIBUSB_TRANSFER_TYPE_BULK;
                shape.bulk_in |= bulk && endpoint.bEndpointAddress == PELKO_EP_BULK_IN;
                shape.bulk_out |= bulk && endpoint.bEndpointAddress == PELKO_EP_BULK_OUT;
            }
        }
        // The bool adds 0 or 1: two vendor settings on one interface count 1, two vendor
        // interfaces count 2 and fail has_service_link_shape.
        shape.vendor_interfaces += vendor;
    }
    return shape;
}

bool has_service_link_shape(const device_shape& shape) {
    return shape.vendor_interfaces == 1 && shape.bulk_in && shape.bulk_out;
}

bool has_service_link_strings(const std::string& manufacturer, const std::string& product) {
    return manufacturer == PELKO_MANUFACTURER_STRING && product == PELKO_PRODUCT_STRING;
}
