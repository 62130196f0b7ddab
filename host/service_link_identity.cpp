/*
 * Checks a USB device's interface shape and its two descriptor strings separately; each check
 * needs all its conditions to hold.
 */
#include "service_link_identity.h"

#include "pelko_protocol.h"

bool has_service_link_shape(const device_shape& shape) {
    return shape.vendor_interfaces == 1 && shape.bulk_in && shape.bulk_out;
}

bool has_service_link_strings(const std::string& manufacturer, const std::string& product) {
    return manufacturer == PELKO_MANUFACTURER_STRING && product == PELKO_PRODUCT_STRING;
}
